// The field tokenizer: length tags, the one-pass field split and the one-shot message check.
#include "kavlo/message/tokenizer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ascii.hpp"
#include "digit_words.hpp"
#include "kavlo/message/internal_error.hpp"
#include "kavlo/portability.hpp"
#include "kernels.hpp"

namespace kavlo::message {

// DEFAULT_LENGTH_TAGS, with the name of each entry, is in length_tags.cpp.

namespace {

constexpr std::uint64_t U32_MAX = 4294967295u;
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
    for (const std::uint32_t tag : tags_) summary_[tag & (SUMMARY_SIZE - 1)] = 1;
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
// the data length that the field before it declared, if any. The hot loop copies what it uses
// into plain locals, so it stays in registers, and writes it back before any call out of line.
struct Cursor {
    std::size_t p = 0;
    RawField* out = nullptr;      // the next entry of the scratch array to fill
    RawField* out_end = nullptr;  // the end of the scratch array's room
    bool length_pending = false;
    std::uint32_t pending_length = 0;
};

// Makes room for at least `need` more entries behind c.out. With no scratch the array was sized
// for every field the frame can hold, so running out of it is a broken invariant.
KAVLO_NOINLINE void grow(FieldScratch* scratch, Cursor& c, std::size_t need) {
    if (scratch == nullptr) fail_internal("field array sized for the frame ran out of room");
    const auto used = static_cast<std::size_t>(c.out - scratch->data());
    scratch->reserve_more(used, need);
    c.out = scratch->data() + used;
    c.out_end = scratch->data() + scratch->capacity();
}

inline void put(FieldScratch* scratch, Cursor& c, std::uint32_t tag, std::size_t value_start, std::size_t value_end) {
    if (c.out == c.out_end) [[unlikely]] grow(scratch, c, 1);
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

// One field from c.p by the general rules, for everything the fast path leaves: a pending data
// length, tags that are not up to seven digits followed by '=', and the input's end. When the
// rest of the input yields no field, the cursor moves past n.
template <class K>
KAVLO_NOINLINE void careful_field(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n,
                                     FieldScratch* scratch, Cursor& c) {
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
            value_end = K::find_soh(d, value_start, n);
        }
    }
    c.length_pending = false;
    if (length_tags.may_contain(field_tag)) [[unlikely]] {
        const std::uint64_t length =
            declared_length(length_tags, field_tag, d, value_start, value_end, n - value_start >= 8);
        if (length <= U32_MAX) {
            c.length_pending = true;
            c.pending_length = static_cast<std::uint32_t>(length);
        }
    }
    put(scratch, c, field_tag, value_start, value_end);
    c.p = value_end + 1;
}

// The tag of a common field: up to seven digits at b followed by '=', none giving tag 0.
// Eight bytes are read from b. `value_start` (from b) is 0 when the field is not of this kind.
struct FastTag {
    std::uint32_t tag;
    std::size_t value_start;
};

// The factors that move k digits to end at byte 6 of the word (a shift by 56 - 8k: the zero
// bytes shifted in act as leading zeros, the digits' '=' lands in byte 7) and times 2561 =
// 10 * 256 + 1 leave 10 * byte 2j - 1 + byte 2j, a pair's value, in every even byte; no pair
// reaches 256, so none carries into the next. One product does both, and with no digits the
// pairs are all zero: the tag is 0.
// Example: "49=" (k = 2): the offsets 04 09 move to bytes 5 and 6, and byte 6 becomes
// 10 * 4 + 9 = 49; bytes 0, 2 and 4 hold 0, so the tag is 49.
constexpr std::array<std::uint64_t, 8> DIGIT_PAIRING = [] {
    std::array<std::uint64_t, 8> factors{};
    for (std::size_t k = 0; k < 8; ++k) factors[k] = std::uint64_t{2561} << (56 - 8 * k);
    return factors;
}();

template <class K>
inline FastTag fast_tag(const std::uint8_t* b) noexcept {
    const kernels::TagDigits digits = K::tag_digits(b);
    if (b[digits.k] != EQUALS) [[unlikely]] return {0, 0};
    return {paired_digits_value(digits.offsets * DIGIT_PAIRING[digits.k]), digits.k + 1};
}

// The same for the field after the SOH at s[0], from the eight bytes at s: up to six digits
// followed by '='; false, leaving `tag` as it was, when the field is not of this kind (its
// `value_start` is never 0, and the loop has no test of it to make). `value_start` counts from
// the field's start, s + 1. The kernel reads the SOH
// as a leading '0', so its k (one more than the digits) is the index of the '=' from s and of
// the value's start from s + 1, and DIGIT_PAIRING[k] moves the digits, behind that zero, to end
// at byte 6. Example: SOH "35=D" gives offsets 00 03 05 0D and k = 3: s[3] is '=', the factor
// shifts by 32 and byte 6 becomes 10 * 3 + 5 = 35; the value starts 3 bytes into the field.
template <class K>
inline bool long_tag_after_soh(const std::uint8_t* s, FastTag& tag) noexcept {
    const kernels::TagDigits digits = K::tag_digits_after_soh(s);
    if (s[digits.k] != EQUALS) [[unlikely]] return false;
    tag = {paired_digits_value(digits.offsets * DIGIT_PAIRING[digits.k]), digits.k};
    return true;
}

// Tags of up to four digits (every tag of the capture, and nearly every one in use) first: with
// k <= 5 the digits sit in bytes 3 to 6 once moved, so the pairs in bytes 0 and 2 are zero and
// the number is the top lane of one multiply, half of paired_digits_value's work. A tag of five
// or six digits has a digit at s[5], not '=', and is read in full by long_tag_after_soh.
// Example: SOH "9000=" gives k = 5; the factor shifts by 16, bytes 4 and 6 hold 90 and 0, and
// (90 << 32 | 0 << 48) * (100 << 16 | 1) has 9000 in its top 16 bits.
inline std::uint32_t short_tag_value(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(((v & 0x00FF00FF00FF00FFu) * ((100u << 16) + 1)) >> 48);
}

template <class K>
inline bool fast_tag_after_soh(const std::uint8_t* s, FastTag& tag) noexcept {
    const kernels::TagDigits digits = K::short_tag_digits_after_soh(s);
    if (s[digits.k] != EQUALS) [[unlikely]] return long_tag_after_soh<K>(s, tag);
    tag = {short_tag_value(digits.offsets * DIGIT_PAIRING[digits.k]), digits.k};
    return true;
}

constexpr std::size_t BLOCK = 64;
constexpr std::size_t CHECKSUM_FIELD_SIZE = 7;  // "10=", three digits, SOH
constexpr std::uint32_t CHECKSUM_TAG = 10;

// The SOHs of [base, base + 64) ∩ [0, n) as bits from base, for base < n. A frame of at least
// 64 bytes has its last partial block read as its final 64 bytes, shifted; a shorter one is a
// padded copy, read whole, with the padding's bits dropped.
template <class K>
inline std::uint64_t soh_bits(const std::uint8_t* d, std::size_t n, std::size_t base) noexcept {
    if (base + BLOCK <= n) [[likely]] return K::soh_mask(d + base);
    if (n >= BLOCK) return K::soh_mask(d + n - BLOCK) >> (base - (n - BLOCK));
    return K::soh_mask(d) & ((std::uint64_t{1} << n) - 1);
}

// Splits a frame of n >= 1 bytes. The blocks' SOH masks are walked bit by bit, so a field's end
// never waits on the work of the field before it. As soon as a field's SOH is found, the tag of
// the next field is read from the eight bytes that start at that SOH, so the last field read
// this way starts seven bytes before the frame's end: "10=" and its three digits, whose SOH is
// the last byte. A frame under 64 bytes is first copied into a buffer padded with SOH and read
// there; no byte past the frame (or the buffer) is read. The inner loop works on plain locals;
// anything unusual (a data field, an uncommon tag, a field starting in the last seven bytes)
// goes the careful way and the walk starts afresh there. In a scratch array room is made once
// per block of SOH bits: every field ends at its own SOH, so one block ends at most 64 fields.
// Without one (`scratch` null) the array already has room for every field the frame can hold.
//
// The walk itself takes the blocks' masks from `masks(base)`, the SOH bits of [base, base + 64)
// ∩ [0, n) for a multiple of 64 below n: read from the bytes as it goes (LoadedMasks), or from
// the array that the one pass filled (StoredMasks). Tags are read in place from SOHs up to
// `last_soh_read`, so the eight bytes from each lie in the readable bytes at d.
template <class K>
struct LoadedMasks {
    const std::uint8_t* d;
    std::size_t n;
    std::uint64_t operator()(std::size_t base) const noexcept { return soh_bits<K>(d, n, base); }
};

struct StoredMasks {
    const std::uint64_t* masks;
    std::uint64_t operator()(std::size_t base) const noexcept { return masks[base / BLOCK]; }
};

//
// With KNOWN_TRAILER (a frame the one pass took) the masks hold no bit for the frame's last
// SOH, and the seven bytes before it are "10=", three digits and that SOH: every other SOH lies
// at or before n - 8, so no tag the walk reads in place can pass the frame's end, and the walk
// needs no test of it. The trailer's field, met at n - 7 with no data length pending, is then
// written as it is known (what careful_field would give).
// `first`, when its value_start is not 0, is the tag at c.p, known already (the one pass's
// MsgType), and is not read again.
template <class K, class Masks, bool KNOWN_TRAILER = false>
inline void walk(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n, std::size_t last_soh_read,
                 const Masks& masks, FieldScratch* scratch, Cursor& c, FastTag first = {0, 0}) {
    for (;;) {
        FastTag tag = first;
        if (first.value_start != 0) {
            first.value_start = 0;
        } else {
            // From c.p (< n) on: the fast walk, unless a data length is pending, the field starts
            // too near the end for its eight bytes, or its tag is no common one.
            if (c.length_pending || c.p > last_soh_read) [[unlikely]] {
                careful_field<K>(length_tags, d, n, scratch, c);
                if (c.p >= n) return;
                continue;
            }
            tag = fast_tag<K>(d + c.p);
            if (tag.value_start == 0) [[unlikely]] {
                careful_field<K>(length_tags, d, n, scratch, c);
                if (c.p >= n) return;
                continue;
            }
        }
        if (scratch != nullptr && static_cast<std::size_t>(c.out_end - c.out) < BLOCK) [[unlikely]] {
            grow(scratch, c, BLOCK);
        }
        std::size_t base = c.p & ~(BLOCK - 1);
        std::uint64_t bits = masks(base) & (~std::uint64_t{0} << (c.p - base));
        std::size_t p = c.p;
        RawField* out = c.out;
        for (;;) {
            if (bits == 0) {
                base += BLOCK;
                if (base >= n) break;  // no SOH from p on
                if (scratch != nullptr && static_cast<std::size_t>(c.out_end - out) < BLOCK) [[unlikely]] {
                    c.out = out;
                    grow(scratch, c, BLOCK);
                    out = c.out;
                }
                bits = masks(base);
                continue;
            }
            // No SOH lies in the tag, so the field ends at the first SOH from its start.
            const std::size_t e = base + K::lowest_bit(bits);
            bits &= bits - 1;
            const std::size_t v = p + tag.value_start;
            *out++ = RawField{tag.tag, static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(e)};
            p = e + 1;
            // The summary rules out almost every tag; a length field leaves the loop.
            if (length_tags.may_contain(tag.tag)) [[unlikely]] {
                const std::uint64_t length = declared_length(length_tags, tag.tag, d, v, e, n - v >= 8);
                if (length <= U32_MAX) {
                    c.length_pending = true;
                    c.pending_length = static_cast<std::uint32_t>(length);
                    break;
                }
            }
            if (!KNOWN_TRAILER && e > last_soh_read) [[unlikely]] break;
            if (!fast_tag_after_soh<K>(d + e, tag)) [[unlikely]] break;
        }
        c.p = p;
        c.out = out;
        if constexpr (KNOWN_TRAILER) {
            if (p == n - CHECKSUM_FIELD_SIZE && !c.length_pending) [[likely]] {
                // The entry left for the SOH that has no bit: there is room for it.
                *c.out++ = RawField{CHECKSUM_TAG, static_cast<std::uint32_t>(n - 4), static_cast<std::uint32_t>(n - 1)};
                c.p = n;
                return;
            }
        }
        if (p >= n) return;
        // Every way out of the loop short of the end leaves a field for the careful way.
        careful_field<K>(length_tags, d, n, scratch, c);
        if (c.p >= n) return;
    }
}

template <class K>
inline void split(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n, FieldScratch* scratch,
                  Cursor& c) {
    std::uint8_t padded[BLOCK + 16];
    // The last SOH from which the next tag is read in place; past it the tag is read carefully.
    std::size_t last_soh_read = n - 8;  // for n >= 64
    if (n < BLOCK) {
        std::memset(padded, SOH, sizeof padded);
        if (n >= 16) {
            // Sixteen-byte steps, the last one ending at n: fixed-size copies, no call.
            for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(padded + i, d + i, 16);
            std::memcpy(padded + n - 16, d + n - 16, 16);
        } else {
            std::memcpy(padded, d, n);
        }
        d = padded;
        last_soh_read = n;  // the padding holds SOH, which is no tag, from n on
    }
    walk<K>(length_tags, d, n, last_soh_read, LoadedMasks<K>{d, n}, scratch, c);
}

// The SOHs of the n >= 1 bytes at d, block by block as the split reads them. Every field but
// a last one without SOH ends at a SOH of its own (a data field at the one after its data), so
// this count plus one bounds the number of fields.
template <class K>
inline std::size_t soh_count(const std::uint8_t* d, std::size_t n) noexcept {
    if (n < BLOCK) return static_cast<std::size_t>(std::count(d, d + n, SOH));
    std::size_t count = 0;
    for (std::size_t base = 0; base < n; base += BLOCK) {
        count += static_cast<std::size_t>(std::popcount(soh_bits<K>(d, n, base)));
    }
    return count;
}

// Splits a frame of n >= 1 bytes into `room` entries at `out`, which the frame's fields cannot
// outnumber, and gives their number. The split writes each entry where it stays.
template <class K>
inline std::size_t split_fixed(const LengthTagSet& length_tags, const std::uint8_t* d, std::size_t n, RawField* out,
                               std::size_t room) {
    Cursor c;
    c.out = out;
    c.out_end = out + room;
    split<K>(length_tags, d, n, nullptr, c);
    return static_cast<std::size_t>(c.out - out);
}

// One instantiation per kernel; the AVX2 one is compiled for AVX2 with its callees inline. None
// is inlined into the dispatch, whose own entry and exit then stay a few instructions.
KAVLO_NOINLINE void split_scalar(const LengthTagSet& t, const std::uint8_t* d, std::size_t n, FieldScratch& s,
                                 Cursor& c) {
    split<kernels::Scalar>(t, d, n, &s, c);
}
KAVLO_NOINLINE std::size_t split_fixed_scalar(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                              RawField* out, std::size_t room) {
    return split_fixed<kernels::Scalar>(t, d, n, out, room);
}
KAVLO_NOINLINE std::size_t soh_count_scalar(const std::uint8_t* d, std::size_t n) noexcept {
    return soh_count<kernels::Scalar>(d, n);
}
#if KAVLO_X86_64
KAVLO_NOINLINE void split_sse2(const LengthTagSet& t, const std::uint8_t* d, std::size_t n, FieldScratch& s,
                               Cursor& c) {
    split<kernels::Sse2>(t, d, n, &s, c);
}
KAVLO_NOINLINE std::size_t split_fixed_sse2(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                            RawField* out, std::size_t room) {
    return split_fixed<kernels::Sse2>(t, d, n, out, room);
}
KAVLO_NOINLINE std::size_t soh_count_sse2(const std::uint8_t* d, std::size_t n) noexcept {
    return soh_count<kernels::Sse2>(d, n);
}
KAVLO_TARGET_AVX2 KAVLO_FLATTEN void split_avx2(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                                FieldScratch& s, Cursor& c) {
    split<kernels::Avx2>(t, d, n, &s, c);
}
KAVLO_TARGET_AVX2 KAVLO_FLATTEN std::size_t split_fixed_avx2(const LengthTagSet& t, const std::uint8_t* d,
                                                             std::size_t n, RawField* out, std::size_t room) {
    return split_fixed<kernels::Avx2>(t, d, n, out, room);
}
KAVLO_TARGET_AVX2 KAVLO_FLATTEN std::size_t soh_count_avx2(const std::uint8_t* d, std::size_t n) noexcept {
    return soh_count<kernels::Avx2>(d, n);
}
#endif

std::size_t count_sohs(const std::uint8_t* d, std::size_t n) noexcept {
    switch (kernels::active_kernel()) {
#if KAVLO_X86_64
        case kernels::KernelId::avx2: return soh_count_avx2(d, n);
        case kernels::KernelId::sse2: return soh_count_sse2(d, n);
#endif
        default: return soh_count_scalar(d, n);
    }
}

std::size_t split_into(const LengthTagSet& t, const std::uint8_t* d, std::size_t n, RawField* out, std::size_t room) {
    switch (kernels::active_kernel()) {
#if KAVLO_X86_64
        case kernels::KernelId::avx2: return split_fixed_avx2(t, d, n, out, room);
        case kernels::KernelId::sse2: return split_fixed_sse2(t, d, n, out, room);
#endif
        default: return split_fixed_scalar(t, d, n, out, room);
    }
}

// Writing the fields where they stay pays when the array sized for the most a frame can hold
// is within one entry per eight bytes of it; denser frames (short fields, or data fields that
// hold SOHs) go through a scratch array and an exact copy. So no array, not even for a moment,
// holds more than the larger of its fields and n / 8 entries. The copy is what in-place writing
// avoids: read back right after the split's narrow stores, it waits for them to reach the cache.
bool worth_in_place(std::size_t most, std::size_t n) noexcept { return most <= n / 8; }

// The one pass: the check and the split of a frame at the front of a buffer, for the stream and
// for `tokenize`.
//
// Run one after the other, the scanner and the split each walk the frame: the scanner searches
// the header's windows and sums every byte before "10=", then the split loads every block again
// for its SOH mask. The one pass loads each 64-byte block once, for its SOH mask and its part of
// the checksum (soh_mask_summed); reads the header from the first block's mask (the lowest SOH
// bit ends the BeginString, the next one the BodyLength); checks the trailer word and the MsgType
// tag as the scanner does; and walks the stored masks for the fields.
//
// It takes only a frame that the scanner is shown to accept with the same length: every check
// that the scanner makes on the way to a Frame is made here, on the same bytes, and a frame
// whose BodyLength has eight digits or more, that is incomplete, over the limit or longer than
// ONE_PASS_BLOCKS blocks is not taken. Anything it does not take it declines (length 0), and the
// caller runs the scanner: every Incomplete, garble reason and skip comes from there, unchanged.
// Example: 8=FIX.4.2␁9=5␁35=0␁10=161␁ followed by more input has its SOHs at bits 9, 13, 18 and
// 25 of the first mask: BeginString "FIX.4.2", BodyLength "5" (bytes 12 to 13), so the body is
// [14, 19), "10=" at 19 and the frame 26 bytes; the sum of bytes 0 to 18 is 929, 161 modulo 256.

// 64 blocks take frames of up to 4 KiB; the capture's longest frame is 273 bytes. The masks
// live on the stack, 512 bytes.
constexpr std::size_t ONE_PASS_BLOCKS = 64;
// The shortest frame the scanner accepts: 8=FIX␁9=4␁35=␁10=ddd␁.
constexpr std::size_t SHORTEST_FRAME = 21;

struct Checked {
    std::size_t length;  // the frame's, 0 when declined
    std::size_t sohs;    // the SOH bytes in the frame, which bound its fields (it ends with one)
    // When declined: fewer buffered bytes than this give the same front the same answer
    // (NEVER_TAKEN: no bytes can), 0 when that is not known. See check_and_split.
    std::size_t awaited = 0;
    std::size_t begin_soh = 0;   // when taken: the SOHs that end BeginString and BodyLength
    std::size_t length_soh = 0;
};

constexpr std::size_t NEVER_TAKEN = std::numeric_limits<std::size_t>::max();

// The check, for `n` bytes at d of which `readable` (at least 64) may be read; the masks of the
// frame's blocks go to `masks`, the last one holding only the bits below the frame's end.
template <class K>
KAVLO_ALWAYS_INLINE Checked check_frame(const std::uint8_t* d, std::size_t n, std::size_t readable,
                                        std::uint64_t limit, std::uint64_t* masks) noexcept {
    constexpr Checked DECLINED{0, 0};
    typename K::SumLanes lanes = K::no_sum();
    const std::uint64_t first = K::soh_mask_summed(d, lanes);
    // Bytes 0 to 4 hold "8=FIX", so the lowest SOH is the BeginString's, at most at 16.
    if (first == 0) return DECLINED;
    const std::size_t begin_soh = kernels::lowest_set_bit(first);
    if (begin_soh >= 17) return DECLINED;
    // "9=" follows; its two bytes are no SOH, so the next SOH bit ends the BodyLength value.
    if ((kernels::load_le64(d + begin_soh + 1) & 0xFFFF) != ('9' | ('=' << 8))) return DECLINED;
    const std::uint64_t later = first & (first - 1);
    if (later == 0) return DECLINED;
    const std::size_t length_soh = kernels::lowest_set_bit(later);
    const std::size_t value_start = begin_soh + 3;
    const std::size_t digits = length_soh - value_start;
    // One to seven digits; none wraps round. Eight or more stay so as bytes arrive (padding,
    // when the buffer ends inside the value, only adds to them), so this front is never taken.
    if (digits - 1 >= 7) return {0, 0, digits == 0 ? 0 : NEVER_TAKEN};
    const DigitWord word = digit_word(d, value_start);  // value_start + 8 <= 27: inside the block
    if (leading_digits(word) < digits) return DECLINED;
    const std::uint64_t body_start = length_soh + 1;
    const std::uint64_t body_end = body_start + digits_value(word, digits);  // index of "10="
    const std::uint64_t frame_end = body_end + CHECKSUM_FIELD_SIZE;
    // Digits that may still grow (the buffer ends inside the value, read as padding) spell a
    // number that only grows, so frame_end is a floor of the frame's length, and a floor over
    // the limit or the reach stays over it.
    if (frame_end > limit || frame_end > ONE_PASS_BLOCKS * BLOCK) return {0, 0, NEVER_TAKEN};
    if (frame_end > n) return {0, 0, static_cast<std::size_t>(frame_end)};

    // The trailer as the scanner reads it: SOH "10=", three digits and SOH, one word from body_end - 1.
    const std::uint64_t trailer = kernels::load_le64(d + body_end - 1);
    constexpr std::uint64_t SOH_CHECKSUM_TAG = SOH | ('1' << 8) | ('0' << 16) | (std::uint64_t{'='} << 24);
    if ((trailer & 0xFFFFFFFF) != SOH_CHECKSUM_TAG) return DECLINED;
    const std::uint64_t offsets = (trailer >> 32) - 0x00303030u;
    if ((trailer >> 56) != SOH || ((offsets | (offsets + 0x00767676u)) & 0x00808080u) != 0) return DECLINED;
    const auto tens = static_cast<unsigned>((((offsets & 0xFFFF) * 0x0A01) >> 8) & 0xFF);
    const unsigned written = tens * 10 + static_cast<unsigned>((offsets >> 16) & 0xFF);
    // The body opens with "35="; its last byte is SOH, and after "35=" (the body is then at
    // least four bytes), so the MsgType value ends inside it. The eight bytes read end before
    // the frame's: body_start + 8 <= body_end + 5.
    constexpr std::uint64_t MSG_TYPE_TAG = '3' | ('5' << 8) | ('=' << 16);
    if (body_end - body_start < 3 || (kernels::load_le64(d + body_start) & 0xFFFFFF) != MSG_TYPE_TAG) return DECLINED;

    // The blocks wholly before "10=" give the sum from the loads of their masks. The block that
    // holds "10=" gives the rest of the body's sum and its own mask from one set of loads, with
    // the bytes from "10=" on left out of the sum, when its 64 bytes can be read; else the rest
    // is summed on its own. With no whole block before "10=" (body_end < 64), the first block's
    // sum went past body_end and is not used: that block is read again for its first bytes.
    masks[0] = first;
    const std::size_t summed = static_cast<std::size_t>(body_end / BLOCK);
    for (std::size_t i = 1; i < summed; ++i) masks[i] = K::soh_mask_summed(d + i * BLOCK, lanes);
    const std::size_t tail_base = summed * BLOCK;
    const auto tail = static_cast<std::size_t>(body_end - tail_base);
    std::size_t unread = summed == 0 ? 1 : summed;  // the first block whose mask is still to be read
    std::uint8_t sum;
    if (tail_base + BLOCK <= readable) [[likely]] {
        typename K::SumLanes tail_lanes = summed == 0 ? K::no_sum() : lanes;
        const std::uint64_t mask = K::soh_mask_summed_below(d + tail_base, tail_lanes, tail);
        sum = K::lanes_sum(tail_lanes);
        if (summed != 0) {
            masks[summed] = mask;
            unread = summed + 1;
        }
    } else {
        sum = summed == 0 ? 0 : K::lanes_sum(lanes);
        sum = static_cast<std::uint8_t>(sum + K::byte_sum(d + tail_base, tail));
    }
    if (sum != written) return DECLINED;

    // The blocks after those: at most one whole one, then the partial last, read in the buffer
    // when 64 bytes from its start are there, else as the frame's last 64 bytes, shifted (or
    // already read above, when it holds "10=").
    const auto whole = static_cast<std::size_t>(frame_end / BLOCK);
    for (std::size_t i = unread; i < whole; ++i) masks[i] = K::soh_mask(d + i * BLOCK);
    const auto rest = static_cast<std::size_t>(frame_end % BLOCK);
    if (rest != 0) {
        const std::size_t base = whole * BLOCK;
        const std::uint64_t below_end = (std::uint64_t{1} << rest) - 1;
        if (base == 0) {
            masks[0] = first & below_end;
        } else if (unread > whole) {
            masks[whole] &= below_end;
        } else if (base + BLOCK <= readable) {
            masks[whole] = K::soh_mask(d + base) & below_end;
        } else {
            masks[whole] = K::soh_mask(d + frame_end - BLOCK) >> (BLOCK - rest);
        }
    }
    // The SOH count, a bound of the fields for the array's size: a plain loop over the two to
    // four blocks of a common frame (the compiler, left alone, keeps the sum in memory).
    const std::size_t blocks = (static_cast<std::size_t>(frame_end) + BLOCK - 1) / BLOCK;
    auto sohs = static_cast<std::size_t>(std::popcount(masks[0]));
    for (std::size_t i = 1; i < blocks; ++i) sohs += static_cast<std::size_t>(std::popcount(masks[i]));
    // The walk takes the trailer as checked here, without the frame's last SOH (see walk).
    const std::size_t last = static_cast<std::size_t>(frame_end) - 1;
    masks[last / BLOCK] &= ~(std::uint64_t{1} << (last % BLOCK));
    return {static_cast<std::size_t>(frame_end), sohs, 0, begin_soh, length_soh};
}

// The one pass over the n bytes at d: declines at once what cannot be a frame it takes, copies a
// buffer of fewer than 64 bytes into a block of its own (padded with SOH, which the checks above
// never take for a byte of the frame, since they first test that the frame lies in the n bytes),
// checks, and hands a frame it takes to `take(d, checked, masks)` for the split. Gives the
// frame's length, 0 when declined.
template <class K, class Take>
KAVLO_ALWAYS_INLINE std::size_t one_pass(const std::uint8_t* d, std::size_t n, std::uint64_t limit, Take&& take,
                                         std::size_t* awaited = nullptr) {
    constexpr std::uint64_t BEGIN_PREFIX = '8' | ('=' << 8) | ('F' << 16) | (std::uint64_t{'I'} << 24) |
                                           (std::uint64_t{'X'} << 32);
    if (n < SHORTEST_FRAME || (kernels::load_le64(d) & 0xFFFFFFFFFFu) != BEGIN_PREFIX) return 0;
    std::uint8_t padded[BLOCK];
    std::size_t readable = n;
    if (n < BLOCK) {
        std::memset(padded, SOH, sizeof padded);
        // Sixteen-byte steps, the last one ending at n (n >= 21): fixed-size copies, no call.
        for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(padded + i, d + i, 16);
        std::memcpy(padded + n - 16, d + n - 16, 16);
        d = padded;
        readable = BLOCK;
    }
    std::uint64_t masks[ONE_PASS_BLOCKS];  // left unset: the check writes each block's before it is read
    const Checked checked = check_frame<K>(d, n, readable, limit, masks);
    if (checked.length == 0) {
        if (awaited != nullptr) *awaited = checked.awaited;
        return 0;
    }
    take(d, checked, StoredMasks{masks});
    return checked.length;
}

// The split of a frame the one pass took: tags are read in place up to its last eight bytes.
// The check read the first three fields, so the first two are written as read, BeginString
// [2, begin_soh) and BodyLength [begin_soh + 3, length_soh), and the walk starts at the body with
// the MsgType's tag known ("35=" at the body's start). No length tag changes these: a declared
// length applies to the next field only when a SOH ends exactly that many bytes of it, and
// BeginString ("FIX...") spells no number, while BodyLength's number, counted from the MsgType's
// value, ends in the checksum's digits (body_start + 3 + BodyLength = body_end + 3). The MsgType
// itself goes through the loop, which applies its length when it is a length tag.
// Example: 8=FIX.4.2␁9=5␁35=0␁10=161␁ has SOHs at 9 and 13: (8, 2, 9), (9, 12, 13), then the
// walk from 14 with tag 35, whose value starts at 17.
template <class K>
KAVLO_ALWAYS_INLINE void walk_checked(const LengthTagSet& t, const std::uint8_t* d, const Checked& checked,
                                      const StoredMasks& masks, FieldScratch* scratch, Cursor& c) {
    const std::size_t length = checked.length;
    // Room for two entries: a scratch array has more, an exact one one per SOH (at least four).
    c.out[0] = RawField{8, 2, static_cast<std::uint32_t>(checked.begin_soh)};
    c.out[1] = RawField{9, static_cast<std::uint32_t>(checked.begin_soh + 3), static_cast<std::uint32_t>(checked.length_soh)};
    c.out += 2;
    c.p = checked.length_soh + 1;
    walk<K, StoredMasks, true>(t, d, length, length - 8, masks, scratch, c, FastTag{35, 3});
}

template <class K>
inline std::size_t one_pass_scratch(const LengthTagSet& t, const std::uint8_t* d, std::size_t n, std::uint64_t limit,
                                    FieldScratch& scratch) {
    return one_pass<K>(d, n, limit, [&](const std::uint8_t* frame, const Checked& checked, const StoredMasks& masks) {
        Cursor c;
        c.out = scratch.data();
        c.out_end = c.out + scratch.capacity();
        walk_checked<K>(t, frame, checked, masks, &scratch, c);
        scratch.set_size(static_cast<std::size_t>(c.out - scratch.data()));
    });
}

// Into an array of the fields' exact number, written in place as make_message does: in the
// room the caller lends when it has enough, else in an allocation of its own.
constexpr std::size_t BORROWED_IN_PLACE = 16;
template <class K>
inline std::size_t one_pass_array(const LengthTagSet& t, const std::uint8_t* d, std::size_t n, std::uint64_t limit,
                                  FieldArray& fields, const FieldRoom& room, std::size_t* awaited,
                                  const FrameSelect* select) {
    return one_pass<K>(d, n, limit, [&](const std::uint8_t* frame, const Checked& checked, const StoredMasks& masks) {
        // A frame the reader has no use for stays unsplit: checked, its length returned, no fields.
        if (select != nullptr && !select->split(select->context, ByteView(frame, checked.length))) return;
        const auto fill = [&](RawField* entries) {
            Cursor c;
            c.out = entries;
            c.out_end = entries + checked.sohs;
            walk_checked<K>(t, frame, checked, masks, nullptr, c);
            return static_cast<std::size_t>(c.out - entries);
        };
        // Lent room is written in place also for a short frame of up to 16 SOHs (a heartbeat
        // or test request has more than one per 8 bytes), since what a data field's SOHs leave
        // unused there is 192 bytes at most.
        if (room.behind != nullptr && checked.sohs <= std::max(checked.length / 8, BORROWED_IN_PLACE)) [[likely]] {
            if (std::uint8_t* lent = room.behind->take_behind(FieldArray::block_size(checked.sohs))) [[likely]] {
                fields = FieldArray::borrowed_in(lent, fill);
                return;
            }
            detail::Block* side = nullptr;
            if (room.side != nullptr) {
                if (std::uint8_t* lent = room.side->take(FieldArray::side_size(checked.sohs), side)) {
                    fields = FieldArray::in_side(side, lent, fill);
                    return;
                }
            }
        }
        if (worth_in_place(checked.sohs, checked.length)) [[likely]] {
            fields = FieldArray::filled(checked.sohs, fill);
            return;
        }
        FieldScratch scratch;
        Cursor c;
        c.out = scratch.data();
        c.out_end = c.out + scratch.capacity();
        walk_checked<K>(t, frame, checked, masks, &scratch, c);
        scratch.set_size(static_cast<std::size_t>(c.out - scratch.data()));
        const std::span<const RawField> split = scratch.fields();
        const auto copy = [&](RawField* entries) {
            std::memcpy(entries, split.data(), split.size_bytes());
            return split.size();
        };
        if (std::uint8_t* lent = room.behind == nullptr ? nullptr : room.behind->take_behind(FieldArray::block_size(split.size()))) {
            fields = FieldArray::borrowed_in(lent, copy);
            return;
        }
        detail::Block* side = nullptr;
        if (std::uint8_t* lent = room.side == nullptr ? nullptr : room.side->take(FieldArray::side_size(split.size()), side)) {
            fields = FieldArray::in_side(side, lent, copy);
            return;
        }
        fields = FieldArray(split);
    }, awaited);
}

KAVLO_NOINLINE std::size_t one_pass_scratch_scalar(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                                   std::uint64_t limit, FieldScratch& s) {
    return one_pass_scratch<kernels::Scalar>(t, d, n, limit, s);
}
KAVLO_NOINLINE std::size_t one_pass_array_scalar(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                                 std::uint64_t limit, FieldArray& f, const FieldRoom& r, std::size_t* a,
                                                 const FrameSelect* s) {
    return one_pass_array<kernels::Scalar>(t, d, n, limit, f, r, a, s);
}
#if KAVLO_X86_64
KAVLO_NOINLINE std::size_t one_pass_scratch_sse2(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                                 std::uint64_t limit, FieldScratch& s) {
    return one_pass_scratch<kernels::Sse2>(t, d, n, limit, s);
}
KAVLO_NOINLINE std::size_t one_pass_array_sse2(const LengthTagSet& t, const std::uint8_t* d, std::size_t n,
                                               std::uint64_t limit, FieldArray& f, const FieldRoom& r, std::size_t* a,
                                               const FrameSelect* s) {
    return one_pass_array<kernels::Sse2>(t, d, n, limit, f, r, a, s);
}
KAVLO_TARGET_AVX2 KAVLO_FLATTEN std::size_t one_pass_scratch_avx2(const LengthTagSet& t, const std::uint8_t* d,
                                                                  std::size_t n, std::uint64_t limit, FieldScratch& s) {
    return one_pass_scratch<kernels::Avx2>(t, d, n, limit, s);
}
KAVLO_TARGET_AVX2 KAVLO_FLATTEN std::size_t one_pass_array_avx2(const LengthTagSet& t, const std::uint8_t* d,
                                                                std::size_t n, std::uint64_t limit, FieldArray& f,
                                                                const FieldRoom& r, std::size_t* a,
                                                                const FrameSelect* s) {
    return one_pass_array<kernels::Avx2>(t, d, n, limit, f, r, a, s);
}
#endif

}  // namespace

std::size_t Tokenizer::check_and_split(ByteView buffer, std::uint64_t max_frame_size, FieldScratch& scratch) const {
    switch (kernels::active_kernel()) {
#if KAVLO_X86_64
        case kernels::KernelId::avx2:
            return one_pass_scratch_avx2(length_tags_, buffer.data(), buffer.size(), max_frame_size, scratch);
        case kernels::KernelId::sse2:
            return one_pass_scratch_sse2(length_tags_, buffer.data(), buffer.size(), max_frame_size, scratch);
#endif
        default: return one_pass_scratch_scalar(length_tags_, buffer.data(), buffer.size(), max_frame_size, scratch);
    }
}

std::size_t Tokenizer::check_and_split(ByteView buffer, std::uint64_t max_frame_size, FieldArray& fields,
                                       const FieldRoom& room, std::size_t* awaited, const FrameSelect* select) const {
    if (awaited != nullptr) *awaited = 0;
    const std::uint8_t* d = buffer.data();
    const std::size_t n = buffer.size();
    switch (kernels::active_kernel()) {
#if KAVLO_X86_64
        case kernels::KernelId::avx2:
            return one_pass_array_avx2(length_tags_, d, n, max_frame_size, fields, room, awaited, select);
        case kernels::KernelId::sse2:
            return one_pass_array_sse2(length_tags_, d, n, max_frame_size, fields, room, awaited, select);
#endif
        default: return one_pass_array_scalar(length_tags_, d, n, max_frame_size, fields, room, awaited, select);
    }
}

void FieldScratch::reserve_more(std::size_t used, std::size_t need) {
    const std::size_t capacity = std::max(2 * capacity_, used + need);
    std::unique_ptr<RawField[]> bigger(new RawField[capacity]);
    std::memcpy(bigger.get(), data_, used * sizeof(RawField));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
}

std::span<const RawField> Tokenizer::tokenize_fields(ByteView frame, FieldScratch& scratch) const {
    const std::uint8_t* d = frame.data();
    const std::size_t n = frame.size();
    // Offsets are 32-bit; the scanner's limits keep every caller's frame within them.
    if (n > U32_MAX) fail_internal("tokenize_fields input exceeds 4294967295 bytes");

    Cursor c;
    c.out = scratch.data();
    c.out_end = c.out + scratch.capacity();
    // c.p never passes n + 1, so no sum below overflows.
    if (n != 0) {
        switch (kernels::active_kernel()) {
#if KAVLO_X86_64
            case kernels::KernelId::avx2: split_avx2(length_tags_, d, n, scratch, c); break;
            case kernels::KernelId::sse2: split_sse2(length_tags_, d, n, scratch, c); break;
#endif
            default: split_scalar(length_tags_, d, n, scratch, c); break;
        }
    }
    scratch.set_size(static_cast<std::size_t>(c.out - scratch.data()));
    return scratch.fields();
}

namespace {

// The fields of `frame` split into a scratch array and copied at their exact number.
KAVLO_NOINLINE RawFields copied_fields(const Tokenizer& tokenizer, ByteView frame) {
    FieldScratch scratch;
    const std::span<const RawField> fields = tokenizer.tokenize_fields(frame, scratch);
    RawFields result(fields.size());  // entries left unset, then copied as one block
    if (!fields.empty()) std::memcpy(result.data(), fields.data(), fields.size_bytes());
    return result;
}

}  // namespace

RawFields Tokenizer::tokenize_fields(ByteView frame) const {
    const std::uint8_t* d = frame.data();
    const std::size_t n = frame.size();
    if (n > U32_MAX) fail_internal("tokenize_fields input exceeds 4294967295 bytes");
    if (n == 0) return {};
    // Every field but a last one without SOH ends at a SOH of its own (a data field at the one
    // after its data), so the SOHs plus one bound the fields.
    const std::size_t most = count_sohs(d, n) + 1;
    if (!worth_in_place(most, n)) [[unlikely]] return copied_fields(*this, frame);
    RawFields fields(most);  // entries left unset; those kept are written once each
    fields.resize(split_into(length_tags_, d, n, fields.data(), most));
    return fields;
}

RawMessage Tokenizer::make_message(SharedBytes bytes) const {
    const std::uint8_t* d = bytes.data();
    const std::size_t n = bytes.size();
    // A frame that ends with SOH has no field after its last SOH, so its SOHs bound its fields,
    // and equal their number unless a data field holds SOHs.
    if (n != 0 && n <= U32_MAX && d[n - 1] == SOH) [[likely]] {
        const std::size_t most = count_sohs(d, n);
        if (worth_in_place(most, n)) [[likely]] {
            FieldArray fields = FieldArray::filled(most, [&](RawField* entries) {
                return split_into(length_tags_, d, n, entries, most);
            });
            return RawMessage(std::move(bytes), std::move(fields));
        }
    }
    FieldScratch scratch;
    FieldArray fields(tokenize_fields(bytes.view(), scratch));
    return RawMessage(std::move(bytes), std::move(fields));
}

std::variant<RawMessage, TokenizeError> Tokenizer::tokenize(SharedBytes input) const {
    // The one pass takes the common case; the scanner decides every input it declines, and a
    // frame it takes that leaves bytes behind it (whose error the scanner's outcome gives).
    FieldArray fields;
    const std::size_t length = check_and_split(input.view(), MAX_INDEXABLE_FRAME, fields);
    if (length != 0 && length == input.size()) [[likely]] return RawMessage(std::move(input), std::move(fields));
    const Scanner scanner{MAX_INDEXABLE_FRAME};
    const ScanOutcome outcome = scanner.scan(input.view());
    const auto* frame = std::get_if<Frame>(&outcome);
    if (frame != nullptr && frame->info.frame.size() == input.size()) {
        return make_message(std::move(input));
    }
    const TokenizeError error = tokenize_error(outcome);
    input = SharedBytes{};  // nothing of the input outlives an error
    return error;
}

}  // namespace kavlo::message
