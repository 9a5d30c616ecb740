// The field tokenizer: length tags, the one-pass field split and the one-shot message check.
#include "kavlo/message/tokenizer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

const std::array<std::uint32_t, 83> DEFAULT_LENGTH_TAGS = {
    90,    93,    95,    212,   348,   350,   352,   354,   356,   358,   360,   362,   364,   445,
    618,   621,   1184,  1277,  1280,  1282,  1397,  1401,  1403,  1468,  1525,  1578,  1620,  1664,
    1678,  1733,  1871,  1874,  2072,  2074,  2111,  2179,  2287,  2351,  2372,  2481,  2494,  2522,
    2637,  2651,  2665,  2715,  2718,  2721,  2797,  2802,  2809,  2815,  40004, 40008, 40978, 40980,
    40982, 40984, 40986, 40988, 41083, 41101, 41107, 41256, 41320, 41324, 41458, 41476, 41482, 41653,
    41710, 41806, 41811, 41873, 41969, 42025, 42171, 42451, 42652, 42947, 43109, 43110, 43111,
};

namespace {

constexpr std::uint64_t U32_MAX = 4294967295u;
constexpr std::uint8_t EQUALS = '=';

bool is_digit(std::uint8_t byte) noexcept { return static_cast<std::uint8_t>(byte - '0') < 10; }

// One more digit of a decimal number that only has to be told apart from values above
// U32_MAX: once past it the number stays at U32_MAX + 1, so nothing can overflow.
std::uint64_t push_digit(std::uint64_t number, std::uint8_t digit) noexcept {
    const std::uint64_t next = number * 10 + (digit - '0');
    return next > U32_MAX ? U32_MAX + 1 : next;
}

// Position of the first '=' or SOH in [from, n), or n. Only malformed tags come here.
std::size_t find_equals_or_soh(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
    while (from < n && d[from] != EQUALS && d[from] != SOH) ++from;
    return from;
}

// Position of the first SOH in [from, n), or n. Values are mostly short, so one 16-byte
// compare usually decides; near the end a load of the last 16 bytes stands in for a byte loop.
std::size_t find_soh(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
#if defined(__SSE2__)
    const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
    while (n - from >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + from));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh)));
        if (mask != 0) return from + static_cast<std::size_t>(std::countr_zero(mask));
        from += 16;
    }
    if (n >= 16) {
        // The last 16 bytes of the input, less those before `from`.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))) >> (from - (n - 16));
        return mask != 0 ? from + static_cast<std::size_t>(std::countr_zero(mask)) : n;
    }
#endif
    while (from < n && d[from] != SOH) ++from;
    return from;
}

constexpr std::uint64_t SWAR_ZEROS = 0x3030303030303030u;
constexpr std::uint64_t SWAR_HIGHS = 0x8080808080808080u;

// The eight bytes at d + p less '0' each, and the high bit of every byte that is not a digit.
// A borrow can only start at the first byte that is not a digit, so the bytes below it, and
// its own high bit, are exact.
struct DigitWord {
    std::uint64_t offsets;
    std::uint64_t nondigit;
};

DigitWord digit_word(const std::uint8_t* d, std::size_t p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, d + p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const std::uint64_t offsets = word - SWAR_ZEROS;
    return {offsets, (offsets | (offsets + 0x7676767676767676u)) & SWAR_HIGHS};
}

// Digits before the first non-digit byte of the word (8 when all are digits).
std::size_t leading_digits(const DigitWord& w) noexcept {
    return static_cast<std::size_t>(std::countr_zero(w.nondigit | (std::uint64_t{1} << 63)) / 8) +
           (w.nondigit == 0 ? 1 : 0);
}

// The eight-digit number whose pairs of digits, as values 0 to 99, are bytes 0, 2, 4 and 6 of
// v, the most significant first; the odd bytes are ignored. The quads and halves join.
std::uint32_t paired_digits_value(std::uint64_t v) noexcept {
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    return static_cast<std::uint32_t>(v);
}

// The number spelled by the first k (1 to 8) bytes of the word, all digits.
std::uint32_t digits_value(const DigitWord& w, std::size_t k) noexcept {
    // The digits are moved to the top; the zero bytes shifted in act as leading zeros.
    const std::uint64_t v = w.offsets << (8 * (8 - k));
    return paired_digits_value(v * 10 + (v >> 8));
}

// The number spelled by [from, to), or U32_MAX + 1 when it is empty, holds a non-digit, or
// is too large.
std::uint64_t parse_u32(const std::uint8_t* d, std::size_t from, std::size_t to) noexcept {
    if (from == to) return U32_MAX + 1;
    std::uint64_t number = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!is_digit(d[i])) return U32_MAX + 1;
        number = push_digit(number, d[i]);
    }
    return number;
}

// The failure of `tokenize` for any outcome other than a frame covering the whole input.
TokenizeError tokenize_error(const ScanOutcome& outcome) noexcept {
    if (const auto* frame = std::get_if<Frame>(&outcome)) return TrailingBytes{frame->info.frame.size()};
    if (std::holds_alternative<Incomplete>(outcome)) return TokenizeIncomplete{};
    const GarbledReason reason = std::get<Garbled>(outcome).reason;
    if (reason == GarbledReason::frame_too_large) return TooLargeToIndex{};
    return TokenizeGarbled{reason};
}

}  // namespace

LengthTagSet::LengthTagSet(std::vector<std::uint32_t> sorted_unique) noexcept : tags_(std::move(sorted_unique)) {
    for (const std::uint32_t tag : tags_) summary_[(tag >> 6) & (SUMMARY_WORDS - 1)] |= std::uint64_t{1} << (tag & 63);
}

bool LengthTagSet::contains(std::uint32_t tag) const noexcept {
    if (tags_.empty() || tag < tags_.front()) return false;
    return std::binary_search(tags_.begin(), tags_.end(), tag);
}

Tokenizer Tokenizer::with_extra_length_tags(std::span<const std::uint32_t> extra) {
    std::vector<std::uint32_t> tags;
    tags.reserve(DEFAULT_LENGTH_TAGS.size() + extra.size());
    tags.assign(DEFAULT_LENGTH_TAGS.begin(), DEFAULT_LENGTH_TAGS.end());
    for (const std::uint32_t tag : extra) {
        if (tag != MALFORMED_TAG) tags.push_back(tag);  // 0 must never count as a length tag
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return Tokenizer(LengthTagSet(std::move(tags)));
}

namespace {

// The split's state between fields: where the next field starts, where its entry goes, and
// the data length that the field before it declared, if any. The hot loops copy what they use
// into plain locals, so it stays in registers, and write it back before any call out of line.
struct Cursor {
    std::size_t p = 0;
    RawField* out = nullptr;      // the next entry of the field array to fill
    RawField* out_end = nullptr;  // the end of the array's current size
    bool length_pending = false;
    std::uint32_t pending_length = 0;
};

// The array is kept at its full capacity while the split runs and cut to the fields written at
// the end. When it is full it doubles.
[[gnu::noinline]] void grow(RawFields& fields, Cursor& c) {
    const auto used = static_cast<std::size_t>(c.out - fields.data());
    fields.resize(used + std::max<std::size_t>(used, 1));
    fields.resize(fields.capacity());
    c.out = fields.data() + used;
    c.out_end = fields.data() + fields.size();
}

inline void put(RawFields& fields, Cursor& c, std::uint32_t tag, std::size_t value_start, std::size_t value_end) {
    if (c.out == c.out_end) [[unlikely]] grow(fields, c);
    *c.out++ = RawField{tag, static_cast<std::uint32_t>(value_start), static_cast<std::uint32_t>(value_end)};
}

// The length a field declares for the next one: its tag is a length tag and its value [v, e)
// a number of at most U32_MAX; U32_MAX + 1 otherwise. `word_readable` says whether eight
// bytes may be read from v.
std::uint64_t declared_length(const LengthTagSet& length_tags, std::uint32_t tag, const std::uint8_t* d,
                              std::size_t v, std::size_t e, bool word_readable) noexcept {
    std::uint64_t length;
    const std::size_t value_size = e - v;
    if (value_size - 1 < 8 && word_readable) {
        const DigitWord w = digit_word(d, v);
        length = leading_digits(w) >= value_size ? digits_value(w, value_size) : U32_MAX + 1;
    } else {
        length = parse_u32(d, v, e);
    }
    return length <= U32_MAX && length_tags.contains(tag) ? length : U32_MAX + 1;
}

// Length bookkeeping after a field: a pending length is cleared, and the field's own one set.
// The summary keeps the search off the hot path: most tags are certainly not length tags.
inline void note_length(const LengthTagSet& length_tags, Cursor& c, std::uint32_t tag, const std::uint8_t* d,
                        std::size_t v, std::size_t e, bool word_readable) noexcept {
    c.length_pending = false;
    if (length_tags.may_contain(tag)) [[unlikely]] {
        const std::uint64_t length = declared_length(length_tags, tag, d, v, e, word_readable);
        if (length <= U32_MAX) {
            c.length_pending = true;
            c.pending_length = static_cast<std::uint32_t>(length);
        }
    }
}

// One field from c.p by the general rules, for everything the fast paths leave: a pending data
// length, tags that are not up to seven digits followed by '=', and the input's end. When the
// rest of the input yields no field, the cursor moves past n.
[[gnu::noinline]] void careful_field(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n,
                                     RawFields& fields, Cursor& c) {
    const std::size_t p = c.p;
    // The tag text: a run of digits is read on the way; any other byte sends the search for
    // '=' or SOH on, and the tag is then malformed.
    std::uint64_t tag = 0;
    std::size_t q = p;
    while (q < n && is_digit(d[q])) tag = push_digit(tag, d[q++]);
    if (q < n && d[q] != EQUALS && d[q] != SOH) {
        q = find_equals_or_soh(d, q, n);
        tag = U32_MAX + 1;
    }
    if (q == n) {  // no '=' or SOH: the fragment yields no field
        c.p = n + 1;
        return;
    }

    std::uint32_t field_tag;
    std::size_t value_start;
    std::size_t value_end;
    if (d[q] == SOH) {
        // No tag text: the whole field is the value and a pending length is not applied.
        field_tag = MALFORMED_TAG;
        value_start = p;
        value_end = q;
    } else {
        field_tag = (q == p || tag > U32_MAX) ? MALFORMED_TAG : static_cast<std::uint32_t>(tag);
        value_start = q + 1;  // <= n
        // pending_length < n - value_start keeps the test free of overflow.
        if (c.length_pending && c.pending_length < n - value_start && d[value_start + c.pending_length] == SOH) {
            value_end = value_start + c.pending_length;
        } else {
            value_end = find_soh(d, value_start, n);
        }
    }
    note_length(length_tags, c, field_tag, d, value_start, value_end, n - value_start >= 8);
    put(fields, c, field_tag, value_start, value_end);
    c.p = value_end + 1;
}

// The tag of a common field: up to seven digits at b + q followed by '=', none giving tag 0.
// Eight bytes are read from q. `value_start` is 0 when the field is not of this kind.
struct FastTag {
    std::uint32_t tag;
    std::size_t value_start;
};

// The factors that move k digits to end at byte 6 of the word (a shift by 56 - 8k: the zero
// bytes shifted in act as leading zeros, the digits' '=' lands in byte 7) and times 2561 =
// 10 * 256 + 1 leave 10 * byte 2j - 1 + byte 2j, a pair's value, in every even byte; no pair
// reaches 256, so none carries into the next. One product does both, and with no digits the
// pairs are all zero: the tag is 0.
constexpr std::array<std::uint64_t, 8> DIGIT_PAIRING = [] {
    std::array<std::uint64_t, 8> factors{};
    for (std::size_t k = 0; k < 8; ++k) factors[k] = std::uint64_t{2561} << (56 - 8 * k);
    return factors;
}();

inline FastTag fast_tag(const std::uint8_t* b, std::size_t q) noexcept {
#if defined(__SSE2__)
    // The bytes less '0' are made once in a vector register and serve both the digit test and,
    // moved across, the value: one load and no constant on the scalar side, whose registers the
    // loop around needs. A byte less '0' is 0 to 9 only for a digit; plus 0x76, saturating, its
    // high bit is then clear, and set for any other byte, so no comparison is needed.
    const __m128i offsets_vector =
        _mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + q)), _mm_set1_epi8('0'));
    const auto others =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(offsets_vector, _mm_set1_epi8(0x76))));
    // k, the digits before the first other byte; 7 also when all eight are digits, and then
    // byte 7 is no '='.
    const auto k = static_cast<unsigned>(std::countr_zero(others | 0x80u));
    alignas(16) std::uint64_t offsets;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&offsets), offsets_vector);
#else
    const DigitWord w = digit_word(b, q);
    // The high bit of the first byte that is not a digit, 8k + 7 for k digits; 63 also when all
    // eight are digits, and then byte 7 is no '='.
    const auto k = static_cast<unsigned>(std::countr_zero(w.nondigit | (std::uint64_t{1} << 63))) / 8;
    const std::uint64_t offsets = w.offsets;
#endif
    if (b[q + k] != EQUALS) [[unlikely]] return {0, 0};
    return {paired_digits_value(offsets * DIGIT_PAIRING[k]), q + k + 1};
}

// Bit i is set when byte i of the 64 at d is SOH.
std::uint64_t soh_block(const std::uint8_t* d) noexcept {
#if defined(__SSE2__)
    const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * i));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh))))
                << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= std::uint64_t{d[i] == SOH} << i;
    return mask;
#endif
}

// Records the common field whose tag was read by fast_tag and whose SOH is at e (positions in
// b, offsets origin + position). Returns whether it declares a data length for the next field.
inline bool record_common(const LengthTagSet& length_tags, const std::uint8_t* b, FastTag tag, std::size_t e,
                          std::size_t origin, RawField*& out, std::uint32_t& pending_length) noexcept {
    *out++ = RawField{tag.tag, static_cast<std::uint32_t>(origin + tag.value_start), static_cast<std::uint32_t>(origin + e)};
    if (length_tags.may_contain(tag.tag)) [[unlikely]] {
        const std::uint64_t length = declared_length(length_tags, tag.tag, b, tag.value_start, e, true);
        if (length <= U32_MAX) {
            pending_length = static_cast<std::uint32_t>(length);
            return true;
        }
    }
    return false;
}

constexpr std::size_t BLOCK = 64;

// The SOHs of [base, base + 64) ∩ [0, n) as bits from base, for base < n and n >= 64. The last
// partial block is read as the frame's final 64 bytes, shifted.
std::uint64_t soh_bits(const std::uint8_t* d, std::size_t n, std::size_t base) noexcept {
    if (base + BLOCK <= n) [[likely]] return soh_block(d + base);
    return soh_block(d + n - BLOCK) >> (base - (n - BLOCK));
}

// Splits a frame of at least 64 bytes. The blocks' SOH masks are walked bit by bit, so a field's
// end never waits on the work of the field before it. Fields that start within sixteen bytes of
// the end are read from a copy of those bytes padded with SOH, so no byte past the frame is
// read. The inner loop works on plain locals; anything unusual (a data field, an uncommon tag, a
// full array, a last field without SOH) goes the careful way and the walk starts afresh.
void block_fields(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n, RawFields& fields,
                  Cursor& c) {
    std::uint8_t tail[32];
    std::memcpy(tail, d + n - 16, 16);
    std::memset(tail + 16, SOH, 16);
    const std::size_t last_in_place = n - 16;  // the last field start read in place
    std::size_t base = 0;
    std::uint64_t bits = soh_block(d);  // the SOHs of [base, base + 64) from c.p on
    for (;;) {
        std::size_t p = c.p;
        RawField* out = c.out;
        RawField* const out_end = c.out_end;
        bool unusual = c.length_pending;
        while (!unusual) {
            while (bits == 0) {
                base += BLOCK;
                if (base >= n) break;
                bits = soh_bits(d, n, base);
            }
            if (bits == 0) break;  // no SOH from p on
            const std::uint8_t* const field = p <= last_in_place ? d + p : tail + (p - last_in_place);
            const FastTag tag = fast_tag(field, 0);
            if ((tag.value_start == 0) | (out == out_end)) [[unlikely]] break;
            // No SOH lies in the tag, so the field ends at the first SOH from its start.
            const std::size_t e = base + static_cast<unsigned>(std::countr_zero(bits));
            bits &= bits - 1;
            unusual = record_common(length_tags, field, tag, e - p, p, out, c.pending_length);
            p = e + 1;
        }
        c.p = p;
        c.out = out;
        c.length_pending = unusual;
        if (p >= n) return;
        careful_field(length_tags, d, n, fields, c);
        if (c.p >= n) return;
        base = c.p & ~(BLOCK - 1);
        bits = soh_bits(d, n, base) & (~std::uint64_t{0} << (c.p - base));
    }
}

// Splits a frame of under 64 bytes, read from a copy padded with SOH; the padding's SOH bits
// are dropped, so a last field without its SOH goes the careful way.
void short_frame_fields(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n, RawFields& fields,
                        Cursor& c) {
    std::uint8_t copy[BLOCK + 16];
    std::memcpy(copy, d, n);
    std::memset(copy + n, SOH, sizeof copy - n);
    const std::uint64_t sohs = soh_block(copy) & ((std::uint64_t{1} << n) - 1);
    while (c.p < n) {
        std::size_t p = c.p;
        RawField* out = c.out;
        RawField* const out_end = c.out_end;
        bool unusual = c.length_pending;
        std::uint64_t bits = sohs & (~std::uint64_t{0} << p);
        while (!unusual && bits != 0) {
            const FastTag tag = fast_tag(copy, p);
            if ((tag.value_start == 0) | (out == out_end)) [[unlikely]] break;
            const std::size_t e = static_cast<unsigned>(std::countr_zero(bits));
            bits &= bits - 1;
            unusual = record_common(length_tags, copy, tag, e, 0, out, c.pending_length);
            p = e + 1;
        }
        c.p = p;
        c.out = out;
        c.length_pending = unusual;
        if (p >= n) return;
        careful_field(length_tags, d, n, fields, c);
    }
}

}  // namespace

RawFields Tokenizer::tokenize_fields(ByteView frame) const {
    const std::uint8_t* d = frame.data();
    const std::size_t n = frame.size();
    // Offsets are 32-bit; the scanner's limits keep every caller's frame within them.
    if (n > U32_MAX) fail_internal("tokenize_fields input exceeds 4294967295 bytes");

    RawFields fields;
    if (n >= 8) fields.resize(n / 8);  // the one reservation, written in place
    Cursor c;
    c.out = fields.data();
    c.out_end = c.out + fields.size();
    // c.p never passes n + 1, so no sum below overflows.
    if (n >= BLOCK) {
        block_fields(length_tags_, d, n, fields, c);
    } else {
        short_frame_fields(length_tags_, d, n, fields, c);
    }
    fields.resize(static_cast<std::size_t>(c.out - fields.data()));
    return fields;
}

std::variant<RawMessage, TokenizeError> Tokenizer::tokenize(SharedBytes input) const {
    const Scanner scanner{MAX_INDEXABLE_FRAME};
    const ScanOutcome outcome = scanner.scan(input.view());
    const auto* frame = std::get_if<Frame>(&outcome);
    if (frame != nullptr && frame->info.frame.size() == input.size()) {
        RawFields fields = tokenize_fields(input.view());
        return RawMessage(std::move(input), std::move(fields));
    }
    const TokenizeError error = tokenize_error(outcome);
    input = SharedBytes{};  // nothing of the input outlives an error
    return error;
}

}  // namespace kavlo::message
