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

// The number spelled by the first k (1 to 8) bytes of the word, all digits: they are moved to
// the top (the zero bytes shifted in act as leading zeros), then pairs, quads and halves join.
std::uint32_t digits_value(const DigitWord& w, std::size_t k) noexcept {
    std::uint64_t v = w.offsets << (8 * (8 - k));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    return static_cast<std::uint32_t>(v);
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

RawFields Tokenizer::tokenize_fields(ByteView frame) const {
    const std::uint8_t* d = frame.data();
    const std::size_t n = frame.size();
    // Offsets are 32-bit; the scanner's limits keep every caller's frame within them.
    if (n > U32_MAX) fail_internal("tokenize_fields input exceeds 4294967295 bytes");

    RawFields fields;
    if (n >= 8) fields.reserve(n / 8);

    const std::vector<std::uint32_t>& length_tags = length_tags_.tags();
    const std::uint32_t smallest_length_tag = length_tags.empty() ? MALFORMED_TAG + 1 : length_tags.front();

    std::size_t p = 0;
    bool length_pending = false;
    std::uint64_t pending_length = 0;  // at most U32_MAX
    while (p < n) {
        // The tag text: a run of digits is read on the way; any other byte sends the search
        // for '=' or SOH down the slow path, and the tag is then malformed.
        std::uint64_t tag = 0;
        std::size_t q = p;
        // Nine digits stay below U32_MAX, so the plain digit loop needs no clamp; a tenth digit,
        // the input's end and any byte other than '=' or SOH take the careful path. A byte
        // loop beats word tricks here: tags are short and the loop is cheap to predict.
        const std::size_t digit_limit = n - p < 9 ? n : p + 9;
        while (q < digit_limit && is_digit(d[q])) tag = tag * 10 + (d[q++] - '0');
        if (q == digit_limit || (d[q] != EQUALS && d[q] != SOH)) [[unlikely]] {
            while (q < n && is_digit(d[q])) tag = push_digit(tag, d[q++]);
            if (q < n && d[q] != EQUALS && d[q] != SOH) {
                q = find_equals_or_soh(d, q, n);
                tag = U32_MAX + 1;
            }
            if (q == n) break;  // no '=' or SOH: the fragment yields no field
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
            if (length_pending && pending_length < n - value_start &&
                d[value_start + pending_length] == SOH) {
                value_end = value_start + static_cast<std::size_t>(pending_length);
            } else {
                value_end = find_soh(d, value_start, n);
            }
        }

        // Both tests must pass; the cheap ones go first, since most values are not plain
        // numbers and most tags are not length tags.
        length_pending = false;
        if (field_tag >= smallest_length_tag) {
            // Values of one to eight bytes are tested in one word; longer ones byte by byte.
            std::uint64_t length;
            const std::size_t value_size = value_end - value_start;
            if (value_size - 1 < 8 && n - value_start >= 8) {
                const DigitWord w = digit_word(d, value_start);
                length = leading_digits(w) >= value_size ? digits_value(w, value_size) : U32_MAX + 1;
            } else {
                length = parse_u32(d, value_start, value_end);
            }
            if (length <= U32_MAX && length_tags_.contains(field_tag)) {
                length_pending = true;
                pending_length = length;
            }
        }

        fields.push_back(RawField{field_tag, static_cast<std::uint32_t>(value_start),
                                  static_cast<std::uint32_t>(value_end)});
        p = value_end + 1;
    }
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
