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

constexpr std::uint64_t SWAR_ZEROS = 0x3030303030303030u;
constexpr std::uint64_t SWAR_HIGHS = 0x8080808080808080u;

// The number spelled by the k bytes (1 to 8) that end at index `end` of the n bytes at `d`, or
// U32_MAX + 1 when one of them is not a digit. The word read ends at `end` whenever the input
// allows, so every byte read lies inside the input; the bytes before the text become '0' and
// act as leading zeros. With every byte a digit no borrow occurs, so the test is exact.
[[gnu::always_inline]] inline std::uint64_t short_number(const std::uint8_t* d, std::size_t end, std::size_t k) noexcept {
    std::uint64_t word = 0;
    if (end >= 8) [[likely]] {
        std::memcpy(&word, d + end - 8, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    } else {
        for (std::size_t i = 0; i < end; ++i) word |= std::uint64_t{d[i]} << (8 * (8 - end + i));
    }
    const std::uint64_t low = (std::uint64_t{1} << (64 - 8 * k)) - 1;  // the bytes before the text
    word = (word & ~low) | (SWAR_ZEROS & low);
    const std::uint64_t offsets = word - SWAR_ZEROS;
    const std::uint64_t nondigit = (offsets | (offsets + 0x7676767676767676u)) & SWAR_HIGHS;
    // Pairs, quads and halves join; the first byte holds the most significant digit.
    std::uint64_t v = offsets * 10 + (offsets >> 8);
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    // Above U32_MAX when a byte is not a digit, without a branch on it.
    return (v & 0xFFFFFFFFu) | (std::uint64_t{nondigit != 0} << 32);
}

// The number spelled by [from, to) of nine or more bytes, or U32_MAX + 1 when it holds a
// non-digit or is too large.
[[gnu::noinline]] std::uint64_t long_number(const std::uint8_t* d, std::size_t from, std::size_t to) noexcept {
    std::uint64_t number = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!is_digit(d[i])) return U32_MAX + 1;
        number = push_digit(number, d[i]);
    }
    return number;
}

// The number spelled by [from, to), or above U32_MAX when it is empty, holds a non-digit, or
// is too large.
[[gnu::always_inline]] inline std::uint64_t parse_u32(const std::uint8_t* d, std::size_t from, std::size_t to) noexcept {
    const std::size_t k = to - from;
    if (k - 1 < 8) [[likely]] return short_number(d, to, k);
    if (k == 0) return U32_MAX + 1;
    return long_number(d, from, to);
}

// Where the next SOH, or the next '=' or SOH, lies. The input is classified 64 bytes at a time
// into two bitmasks; queries come in ascending order, so each block is classified once (a
// block that a declared data length jumps over is never classified at all). The last, partial
// block is classified from a zero-padded copy, so nothing past the input is read.
class StopFinder {
public:
    StopFinder(const std::uint8_t* d, std::size_t n) noexcept : d_(d), n_(n) {
        if (n != 0) classify(0);
    }

    // The first index at or after `from` holding SOH (SohOnly) or either '=' or SOH, or n.
    // `from` is never below an earlier query's.
    template <bool SohOnly>
    std::size_t next(std::size_t from) noexcept {
        for (;;) {
            if (from - base_ >= 64) [[unlikely]] {
                if (from >= n_) return n_;
                classify(from & ~std::size_t{63});
            }
            const std::uint64_t mask = (SohOnly ? soh_ : stop_) >> (from - base_);
            if (mask != 0) return from + static_cast<std::size_t>(std::countr_zero(mask));
            from = base_ + 64;
            if (from >= n_) return n_;
        }
    }

private:
    void classify(std::size_t base) noexcept {
        base_ = base;
        if (n_ - base >= 64) [[likely]] {
            classify_block(d_ + base);
        } else {
            alignas(16) std::uint8_t tail[64] = {};
            std::memcpy(tail, d_ + base, n_ - base);
            classify_block(tail);
        }
    }

    void classify_block(const std::uint8_t* b) noexcept {
#if defined(__SSE2__)
        const __m128i soh = _mm_set1_epi8(static_cast<char>(SOH));
        const __m128i equals = _mm_set1_epi8(static_cast<char>(EQUALS));
        std::uint64_t soh_mask = 0;
        std::uint64_t equals_mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i));
            soh_mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, soh)))} << (16 * i);
            equals_mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, equals)))} << (16 * i);
        }
#else
        std::uint64_t soh_mask = 0;
        std::uint64_t equals_mask = 0;
        for (int i = 0; i < 64; ++i) {
            soh_mask |= std::uint64_t{b[i] == SOH} << i;
            equals_mask |= std::uint64_t{b[i] == EQUALS} << i;
        }
#endif
        soh_ = soh_mask;
        stop_ = soh_mask | equals_mask;
    }

    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t base_ = 0;
    std::uint64_t soh_ = 0;
    std::uint64_t stop_ = 0;
};

// Out of line: the reserved room is full, so the array doubles (RawField is trivial, so the
// new slots cost a clear only).
[[gnu::noinline]] RawField* grow_fields(RawFields& fields, RawField* out) {
    const std::size_t used = static_cast<std::size_t>(out - fields.data());
    fields.resize(std::max<std::size_t>(4, fields.size() * 2));
    return fields.data() + used;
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
    // A binary search whose steps compile to conditional moves: the outcome of each halving
    // is data-dependent, so branches on it would be mispredicted about half the time.
    const std::uint32_t* first = tags_.data();
    std::size_t size = tags_.size();
    while (size > 1) {
        const std::size_t half = size / 2;
        first = first[half] <= tag ? first + half : first;
        size -= half;
    }
    return *first == tag;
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

    // The one reservation: n / 8 slots, filled through a pointer and trimmed at the end, so
    // the loop never checks the capacity of the array, only its own end pointer.
    RawFields fields(n / 8);
    RawField* out = fields.data();
    RawField* out_end = out + fields.size();

    const std::vector<std::uint32_t>& length_tags = length_tags_.tags();
    const std::uint32_t smallest_length_tag = length_tags.empty() ? MALFORMED_TAG + 1 : length_tags.front();

    StopFinder stops(d, n);
    std::size_t p = 0;
    bool length_pending = false;
    std::uint64_t pending_length = 0;  // at most U32_MAX
    while (p < n) {
        const std::size_t q = stops.next<false>(p);  // the first '=' or SOH
        if (q == n) break;                            // neither: the fragment yields no field

        std::uint32_t field_tag;
        std::size_t value_start;
        std::size_t value_end;
        if (d[q] == SOH) [[unlikely]] {
            // No tag text: the whole field is the value and a pending length is not applied.
            field_tag = MALFORMED_TAG;
            value_start = p;
            value_end = q;
        } else {
            const std::uint64_t tag = parse_u32(d, p, q);
            field_tag = tag > U32_MAX ? MALFORMED_TAG : static_cast<std::uint32_t>(tag);
            value_start = q + 1;  // <= n
            // pending_length < n - value_start keeps the test free of overflow.
            if (length_pending && pending_length < n - value_start &&
                d[value_start + pending_length] == SOH) [[unlikely]] {
                value_end = value_start + static_cast<std::size_t>(pending_length);
            } else {
                value_end = stops.next<true>(value_start);
            }
        }

        // Both tests must pass; the cheap ones go first, since most tags are not length tags
        // and most values are not plain numbers.
        // Values of one to eight bytes are read without a branch on the tag or the bytes, as
        // tags above the smallest length tag and numeric values mix unpredictably; only a
        // plain number under such a tag reaches the set lookup.
        length_pending = false;
        const std::size_t value_size = value_end - value_start;
        std::uint64_t length;
        if (value_size - 1 < 8) [[likely]] {
            length = short_number(d, value_end, value_size);
        } else {
            length = value_size - 9 < 2 ? long_number(d, value_start, value_end) : U32_MAX + 1;
        }
        if ((field_tag >= smallest_length_tag) & (length <= U32_MAX)) [[unlikely]] {
            if (length_tags_.contains(field_tag)) {
                length_pending = true;
                pending_length = length;
            }
        }

        if (out == out_end) [[unlikely]] {
            out = grow_fields(fields, out);
            out_end = fields.data() + fields.size();
        }
        *out++ = RawField{field_tag, static_cast<std::uint32_t>(value_start), static_cast<std::uint32_t>(value_end)};
        p = value_end + 1;
    }
    fields.resize(static_cast<std::size_t>(out - fields.data()));  // shrinking keeps the storage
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
