// The filter's terms, its program's checks and its decoding (filter.hpp).
#include "kavlo/logs/filter.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "kavlo/logs/values.hpp"
#include "kernels.hpp"

namespace kavlo::logs {

namespace {

using kavlo::message::ByteView;
using kavlo::message::RawField;

// The view borrows the bytes, so it is good only while the buffer behind them lives.
std::string_view text_of(ByteView bytes) noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteView bytes_of(std::string_view text) noexcept {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Byte order, shorter first on a common start: memcmp's order, as exact bytes compare.
int compare_bytes(ByteView a, std::string_view b) noexcept {
    // For "AB" against "ABC", common is 2 and memcmp finds no difference, so the sizes decide and
    // the result is -1. With common at 0, memcmp is skipped, as the data pointer of an empty view
    // may be null.
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    const int found = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (found != 0) return found < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Whether `order` (-1, 0, 1: the value against the constant) meets an ordering compare.
bool ordered(Compare compare, int order) noexcept {
    // NotEqual is answered as equality on purpose: field_holds, prefix_holds and rejects_msg_type
    // test `!=` as Equal and negate the answer over all constants or occurrences. Negating here as
    // well would turn it back.
    switch (compare) {
        case Compare::Less: return order < 0;
        case Compare::LessEqual: return order <= 0;
        case Compare::Greater: return order > 0;
        case Compare::GreaterEqual: return order >= 0;
        case Compare::Equal:
        case Compare::NotEqual:
        case Compare::In: return order == 0;
    }
    return false;
}

int compare_integers(std::int64_t a, std::int64_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

// An optional '-' and 1 to 18 digits, as an int64; nothing for any other text. Such a number's
// exact decimal reading orders as the integer does.
std::optional<std::int64_t> small_integer(ByteView text) noexcept {
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    // Refuses both an empty text and a lone '-'. The limit of 18 digits keeps the loop below from
    // overflowing, since 999999999999999999 is well under the int64 maximum of about 9.22e18.
    // Leading zeros count towards the 18.
    if (text.size() == first || text.size() - first > 18) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        // Unsigned arithmetic makes one test enough: a byte below '0', such as '.', wraps to a
        // huge number and fails the same `> 9` as a letter does.
        const unsigned digit = static_cast<unsigned>(text[i]) - '0';
        if (digit > 9) return std::nullopt;
        value = value * 10 + static_cast<std::int64_t>(digit);
    }
    return negative ? -value : value;
}

// Exact bytes: the sizes, then the bytes (a loop for the short values most fields hold).
bool same_bytes(ByteView value, const std::string& constant) noexcept {
    const std::size_t size = value.size();
    if (size != constant.size()) return false;
    if (size > 16) return std::memcmp(value.data(), constant.data(), size) == 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (value[i] != static_cast<std::uint8_t>(constant[i])) return false;
    }
    return true;
}

// Whether the field holding the "35=" at `at` is a field of tag 35: only zeros lie between it
// and an SOH (the split reads "035=" as tag 35 too). `from` is an SOH before `at`.
bool starts_msg_type_field(const std::uint8_t* d, std::size_t from, std::size_t at) noexcept {
    // Walks back over zeros, stopping at from + 1, so that d[j - 1] is at worst the SOH at `from`.
    // In SOH "0035=" the walk ends at the SOH and the answer is true; in SOH "135=" it stops at
    // once on '1' and the answer is false.
    std::size_t j = at;
    while (j > from + 1 && d[j - 1] == '0') --j;
    return d[j - 1] == 0x01;
}

// Whether a field of tag 35 begins after the SOH at d[from], in the n bytes at d. A "35=" inside
// a data value counts too, which only sends its frame the full way. The search tests the bytes at
// p, p + 1 and p + 2 against '3', '5' and '=' for 16 or 32 places p a step, the last step ending
// where the bytes do (its places before p, tested already, masked off); a short rest byte by byte.
bool msg_type_field_bytes(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
    for (std::size_t p = from + 1; p + 3 <= n; ++p) {
        if (d[p] == '3' && d[p + 1] == '5' && d[p + 2] == '=' && starts_msg_type_field(d, from, p)) return true;
    }
    return false;
}

#if KAVLO_X86_64
// The places of "35=" among the 16 (or 32) that start at p, as bits.
inline unsigned msg_type_places_sse2(const std::uint8_t* p) noexcept {
    // Three loads, each one byte further on, put p[k], p[k + 1] and p[k + 2] in the same lane k,
    // so bit k of the result is set when "35=" starts at p + k. The last load reaches p + 17, so
    // 18 bytes must be readable.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('3')), _mm_cmpeq_epi8(b, _mm_set1_epi8('5'))),
        _mm_cmpeq_epi8(c, _mm_set1_epi8('=')))));
}

// The same test over 32 places; its last load ends at p + 33, so 34 bytes must be readable. It may
// run only on a processor with AVX2, which is why msg_type_field_after chooses by the active
// kernel.
KAVLO_TARGET_AVX2 inline std::uint32_t msg_type_places_avx2(const std::uint8_t* p) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('3')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('5'))),
        _mm256_cmpeq_epi8(c, _mm256_set1_epi8('=')))));
}

// `places` returns one bit for each of WIDTH starting places, lowest bit first. `from` must be
// below n, or the unsigned subtraction in the first test would wrap and let the loads run past the
// end.
template <std::size_t WIDTH, class Places>
inline bool msg_type_field_steps(const std::uint8_t* d, std::size_t from, std::size_t n, Places&& places) noexcept {
    constexpr std::size_t READ = WIDTH + 2;  // bytes one step reads
    if (n - (from + 1) < READ) return msg_type_field_bytes(d, from, n);
    const auto any = [&](std::size_t at, std::uint32_t found) {
        // Takes the candidates from the lowest bit up; `found & (found - 1)` clears the bit just
        // tried. Each candidate still has to pass the look back for the SOH, as "35=" may also end
        // a longer tag such as 135.
        for (; found != 0; found &= found - 1) {
            if (starts_msg_type_field(d, from, at + static_cast<std::size_t>(std::countr_zero(found)))) return true;
        }
        return false;
    };
    std::size_t p = from + 1;
    for (; p + READ <= n; p += WIDTH) {
        if (any(p, places(d + p))) return true;
    }
    // With fewer than three bytes left no further "35=" can start. This test also keeps the shift
    // below in range: p + 3 <= n means p - last is at most WIDTH - 1, so a 32-bit word is shifted
    // by 31 at most.
    if (p + 3 > n) return false;
    // With WIDTH 16, from 0 and n 40, the loop tests places 1 to 32 and leaves p at 33. Then last
    // is 22, and the mask drops the low 11 bits (places 22 to 32), leaving 33 to 37, where 37 is
    // the last place a "35=" fits. The fallback above for short input keeps last from falling
    // before from + 1.
    const std::size_t last = n - READ;  // < p: its first p - last places are tested already
    return any(last, places(d + last) & (~std::uint32_t{0} << (p - last)));
}

bool msg_type_field_after_sse2(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
    return msg_type_field_steps<16>(d, from, n, [](const std::uint8_t* p) { return msg_type_places_sse2(p); });
}

KAVLO_TARGET_AVX2 KAVLO_FLATTEN bool msg_type_field_after_avx2(const std::uint8_t* d, std::size_t from,
                                                               std::size_t n) noexcept {
    return msg_type_field_steps<32>(d, from, n, [](const std::uint8_t* p) KAVLO_TARGET_AVX2 { return msg_type_places_avx2(p); });
}
#endif

bool msg_type_field_after(const std::uint8_t* d, std::size_t from, std::size_t n) noexcept {
    // The three searches give the same answer and differ in speed; on other processors the byte
    // loop is the one case compiled in.
    switch (kavlo::message::kernels::active_kernel()) {
#if KAVLO_X86_64
        case kavlo::message::kernels::KernelId::avx2: return msg_type_field_after_avx2(d, from, n);
        case kavlo::message::kernels::KernelId::sse2: return msg_type_field_after_sse2(d, from, n);
#endif
        default: return msg_type_field_bytes(d, from, n);
    }
}

}  // namespace

// Accepts an optional '-', digits and at most one point, with a digit somewhere: ".5" and "5." are
// read, while ".", "-", "+5" and "1e3" are not. The result is views into `text`, with no digit
// limit and no rounding, so the text must outlive it. "-007.50" gives negative, integer "7" and
// fraction "5".
std::optional<DecimalView> read_decimal(ByteView text) noexcept {
    const std::string_view all = text_of(text);
    std::size_t i = 0;
    DecimalView out;
    if (!all.empty() && all[0] == '-') {
        out.negative = true;
        i = 1;
    }
    std::size_t point = std::string_view::npos;
    bool digit = false;
    for (std::size_t j = i; j < all.size(); ++j) {
        const char c = all[j];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && point == std::string_view::npos) {
            point = j;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    // Zeros at the front of the integer part and at the end of the fraction are dropped so that
    // equal numbers get equal views: "07.50" and "7.5" both become "7" and "5". compare_decimal
    // relies on this, since it compares integer parts by length first.
    std::string_view integer = all.substr(i, (point == std::string_view::npos ? all.size() : point) - i);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : all.substr(point + 1);
    while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    out.integer = integer;
    out.fraction = fraction;
    if (integer.empty() && fraction.empty()) out.negative = false;  // -0 is 0
    return out;
}

// Both sides must come from read_decimal. For 10.25 against 9.5 the integer parts have two digits
// and one, so the first is larger; for 9.25 against 9.5 the fractions "25" and "5" differ at the
// first digit, so the first is smaller. For two negatives the order of the magnitudes is turned
// round at the end.
int compare_decimal(const DecimalView& a, const DecimalView& b) noexcept {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    // The magnitudes: more integer digits is larger, then digit by digit, then the fractions
    // digit by digit, a shorter one (no trailing zeros) being smaller on a common start.
    int magnitude;
    if (a.integer.size() != b.integer.size()) {
        magnitude = a.integer.size() < b.integer.size() ? -1 : 1;
    } else if (int found = a.integer.compare(b.integer); found != 0) {
        magnitude = found < 0 ? -1 : 1;
    } else {
        const int found_fraction = a.fraction.compare(b.fraction);
        magnitude = found_fraction < 0 ? -1 : found_fraction > 0 ? 1 : 0;
    }
    return a.negative ? -magnitude : magnitude;
}

// Checks everything before a Filter exists, so that evaluation can index terms and constants
// without checks of its own. The order matters: the terms are checked, then the program against
// them, then the terms move to their final place, and only then are views into their strings taken
// and the gate built. Anything malformed yields nullopt.
std::optional<Filter> Filter::make(std::vector<Term> terms, std::vector<Instruction> program) {
    Filter filter;
    // One entry per term, at the same index, also for terms that are not numbers: field_holds and
    // rejects_msg_type find a term's numbers by its index.
    filter.numbers_.resize(terms.size());
    for (Term& term : terms) {
        const std::size_t constants =
            term.kind == ValueKind::Bytes || term.kind == ValueKind::Number ? term.texts.size() : term.integers.size();
        // An In list needs at least one constant and every other compare exactly one. The later
        // code counts on this: a term without constants would match nothing, and the range below
        // is built from a single constant.
        if (constants == 0 || (term.compare != Compare::In && constants != 1)) return std::nullopt;
        if (static_cast<unsigned>(term.compare) > static_cast<unsigned>(Compare::In)) return std::nullopt;
        switch (term.subject) {
            case Subject::Field:
                // A direction comes from the prefix, not from a message field, and value_holds has
                // no reading for it.
                if (term.kind == ValueKind::Direction) return std::nullopt;
                break;
            case Subject::PrefixTime:
                if (term.kind != ValueKind::Time) return std::nullopt;
                filter.uses_prefix_ = true;
                break;
            case Subject::PrefixDirection:
                if (term.kind != ValueKind::Direction) return std::nullopt;
                // Directions have no order, so less and greater are refused; equality and lists
                // remain.
                if (term.compare != Compare::Equal && term.compare != Compare::NotEqual && term.compare != Compare::In) {
                    return std::nullopt;
                }
                filter.uses_prefix_ = true;
                break;
            default:
                return std::nullopt;
        }
        // Constants belong in the one list that fits the kind. A term with entries in the other
        // list is refused, as they would not have been counted above.
        if (term.kind != ValueKind::Bytes && term.kind != ValueKind::Number && !term.texts.empty()) return std::nullopt;
        if ((term.kind == ValueKind::Bytes || term.kind == ValueKind::Number) && !term.integers.empty()) return std::nullopt;
    }
    // Runs the postfix program by stack depth alone: a term pushes one result, AND and OR replace
    // two with one, NOT replaces one with one. For term, term, AND the depth goes 1, 2, 1.
    std::size_t depth = 0;
    for (const Instruction& instruction : program) {
        switch (instruction.op) {
            case Op::Term:
                // Checks the term index and the depth before the push. make_gate keeps one bit per
                // depth in a 64-bit word, so MAX_FILTER_DEPTH must not exceed 64.
                if (instruction.term >= terms.size() || depth == MAX_FILTER_DEPTH) return std::nullopt;
                ++depth;
                break;
            case Op::And:
            case Op::Or:
                if (depth < 2) return std::nullopt;
                --depth;
                break;
            case Op::Not:
                if (depth < 1) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
    }
    // A program has to leave exactly one result. An empty program passes here; decode_filter
    // refuses it on its own.
    if (!program.empty() && depth != 1) return std::nullopt;
    filter.terms_ = std::move(terms);
    // Read once, here: the views point into the terms' own strings, which stay where they are now.
    for (std::size_t t = 0; t < filter.terms_.size(); ++t) {
        const Term& term = filter.terms_[t];
        if (term.kind != ValueKind::Number) continue;
        for (const std::string& text : term.texts) {
            // A constant that is not a decimal number refuses the whole filter, whereas a message
            // value that is not one merely fails to match.
            std::optional<DecimalView> number = read_decimal(bytes_of(text));
            if (!number) return std::nullopt;
            filter.numbers_[t].values.push_back(*number);
        }
        Numbers& numbers = filter.numbers_[t];
        // The integers are all or nothing. With a list of 5 and 7.5 they are cleared, because
        // value_holds answers from the integers alone when there are any and would miss a constant
        // that was left out.
        for (const std::string& text : term.texts) {
            const std::optional<std::int64_t> whole = small_integer(bytes_of(text));
            if (!whole) {
                numbers.integers.clear();
                break;
            }
            numbers.integers.push_back(*whole);
        }
        // Turns the compare into an inclusive range, low to high, so that field_holds needs no
        // switch per value. `< 5` becomes the lowest int64 to 4, `> 5` becomes 6 to the highest,
        // and `= 5` becomes 5 to 5.
        if (numbers.integers.size() == 1) {
            // One constant of at most 18 digits: c - 1 and c + 1 stay in range.
            const std::int64_t c = numbers.integers[0];
            constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
            constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
            numbers.range = true;
            switch (term.compare) {
                case Compare::Less: numbers.low = LOWEST, numbers.high = c - 1; break;
                case Compare::LessEqual: numbers.low = LOWEST, numbers.high = c; break;
                case Compare::Greater: numbers.low = c + 1, numbers.high = HIGHEST; break;
                case Compare::GreaterEqual: numbers.low = c, numbers.high = HIGHEST; break;
                default: numbers.low = numbers.high = c; break;  // =, != (tested as =), in
            }
        }
    }
    filter.program_ = std::move(program);
    filter.make_gate();
    return filter;
}

// Tabulates what the message type alone can decide. Each combination of results of the tag 35
// terms is a number whose bit i is the result of gate term i, and that number's bit in gate_false_
// is set when the program is then false whatever the other terms say. For "tag 35 equals D AND tag
// 55 equals X" there is one gate term: result 0 makes the program false, result 1 leaves it open,
// so gate_false_ is 1.
void Filter::make_gate() {
    std::vector<std::uint32_t> gate;
    std::vector<int> bit_of(terms_.size(), -1);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        // Terms on the prefix or on another tag keep -1 in bit_of and count as unknown in the run
        // below.
        if (terms_[t].subject != Subject::Field || terms_[t].tag != 35) continue;
        // n gate terms give 2^n combinations, and each needs its own bit in a 64-bit word, so
        // MAX_GATE_TERMS must not exceed 6.
        if (gate.size() == MAX_GATE_TERMS) return;  // no gate: too many to tabulate
        bit_of[t] = static_cast<int>(gate.size());
        gate.push_back(static_cast<std::uint32_t>(t));
    }
    if (gate.empty()) return;
    // The program in three values (false, true, unknown) for each result of the gate's terms:
    // `known` and `value` hold a bit per depth.
    std::uint64_t rejected = 0;
    for (std::uint64_t results = 0; results < (std::uint64_t{1} << gate.size()); ++results) {
        std::uint64_t known = 0;
        std::uint64_t value = 0;
        std::size_t depth = 0;
        const auto bit = [](std::uint64_t word, std::size_t at) { return (word >> at) & 1; };
        const auto set = [](std::uint64_t& word, std::size_t at, std::uint64_t b) {
            word = (word & ~(std::uint64_t{1} << at)) | (b << at);
        };
        for (const Instruction& instruction : program_) {
            switch (instruction.op) {
                case Op::Term: {
                    const int at = bit_of[instruction.term];
                    set(known, depth, at >= 0 ? 1 : 0);
                    set(value, depth, at >= 0 ? bit(results, static_cast<std::size_t>(at)) : 0);
                    ++depth;
                    break;
                }
                case Op::And:
                case Op::Or: {
                    --depth;
                    // After the decrement the left operand is at depth - 1 and the right one at
                    // depth; the result overwrites the left.
                    const std::uint64_t k1 = bit(known, depth - 1), v1 = bit(value, depth - 1);
                    const std::uint64_t k2 = bit(known, depth), v2 = bit(value, depth);
                    // The dominant value (false for AND, true for OR) known on either side decides.
                    const std::uint64_t dominant = instruction.op == Op::And ? 0 : 1;
                    // False AND unknown is false, but true AND unknown stays unknown. When both
                    // are known and neither is dominant, the result is the other value, and the
                    // left operand's known bit is already set.
                    if ((k1 != 0 && v1 == dominant) || (k2 != 0 && v2 == dominant)) {
                        set(known, depth - 1, 1);
                        set(value, depth - 1, dominant);
                    } else if (k1 != 0 && k2 != 0) {
                        set(value, depth - 1, 1 - dominant);
                    } else {
                        set(known, depth - 1, 0);
                    }
                    break;
                }
                case Op::Not:
                    // Flips the value and leaves `known` alone. For an unknown operand the flipped
                    // bit means nothing, as a value is looked at only where its known bit is set.
                    value ^= std::uint64_t{1} << (depth - 1);
                    break;
            }
        }
        if (bit(known, 0) != 0 && bit(value, 0) == 0) rejected |= std::uint64_t{1} << results;
    }
    // If no combination settles the program, gate_terms_ stays empty and rejects_msg_type returns
    // at once instead of testing terms for nothing.
    if (rejected == 0) return;
    gate_terms_ = std::move(gate);
    gate_false_ = rejected;
}

// True means the program is false for a message whose single tag 35 field holds `value`; false
// means undecided, not a match. A second tag 35 field could change a term's result, so the caller
// must rule that out, as rejects_frame does.
bool Filter::rejects_msg_type(ByteView value) const noexcept {
    if (gate_terms_.empty()) return false;
    std::uint64_t results = 0;
    for (std::size_t i = 0; i < gate_terms_.size(); ++i) {
        const std::size_t t = gate_terms_[i];
        const Term& term = terms_[t];
        const Numbers* numbers = term.kind == ValueKind::Number ? &numbers_[t] : nullptr;
        // One occurrence: `!=` holds when it does not equal, the others when it meets them.
        const bool holds = term.compare == Compare::NotEqual ? !value_holds(term, Compare::Equal, numbers, value)
                                                             : value_holds(term, term.compare, numbers, value);
        // Bit i has to follow the order of gate_terms_, which is the order make_gate used when it
        // numbered the combinations.
        results |= std::uint64_t{holds} << i;
    }
    return ((gate_false_ >> results) & 1) != 0;
}

// Tries to drop a frame from its raw bytes, before its fields are split. Each doubtful case
// returns false, which leaves the frame to the full evaluation: tag 9 or tag 35 not in its usual
// place, a value with no SOH after it, or another tag 35 later on.
bool Filter::rejects_frame(ByteView frame) const noexcept {
    const std::uint8_t* d = frame.data();
    const std::size_t n = frame.size();
    // "8=" BeginString SOH "9=" BodyLength SOH "35=" MsgType SOH ...
    std::size_t i = 0;
    while (i < n && d[i] != 0x01) ++i;
    // i is at most n here, so n - i cannot wrap, and three bytes cover the SOH and the "9=" read
    // after it.
    if (n - i < 3 || d[i + 1] != '9' || d[i + 2] != '=') return false;
    i += 3;
    while (i < n && d[i] != 0x01) ++i;
    if (n - i < 4 || d[i + 1] != '3' || d[i + 2] != '5' || d[i + 3] != '=') return false;
    const std::size_t value = i + 4;
    std::size_t end = value;
    while (end < n && d[end] != 0x01) ++end;
    if (end == n) return false;
    if (!rejects_msg_type(ByteView(d + value, end - value))) return false;
    // `end` is the SOH that closes the value, which is the starting point the search asks for. It
    // runs last, as it may read the rest of the frame and matters only when the type already
    // rejects.
    return !msg_type_field_after(d, end, n);
}

// True when `value` meets `test` against at least one constant. The callers pass Equal for a
// NotEqual term and negate the answer themselves. `numbers` must be set for a Number term and is
// not touched for the other kinds.
bool Filter::value_holds(const Term& term, Compare test, const Numbers* numbers, ByteView value) const noexcept {
    switch (term.kind) {
        case ValueKind::Bytes:
            for (const std::string& constant : term.texts) {
                if (test == Compare::Equal || test == Compare::In ? same_bytes(value, constant)
                                                                  : ordered(test, compare_bytes(value, constant))) {
                    return true;
                }
            }
            return false;
        case ValueKind::Number: {
            // Integers are present only when every constant is a whole number of at most 18
            // digits, so a whole value can be settled here. A value such as "5.0" or one of 19
            // digits falls through to the decimal compare, where "5.0" still equals 5.
            if (!numbers->integers.empty()) {
                if (const std::optional<std::int64_t> whole = small_integer(value)) {
                    for (const std::int64_t constant : numbers->integers) {
                        if (ordered(test, compare_integers(*whole, constant))) return true;
                    }
                    return false;
                }
            }
            const std::optional<DecimalView> read = read_decimal(value);
            // A value that is not a number meets no compare, not even an ordering one. After the
            // caller's negation, `!=` therefore holds for it.
            if (!read) return false;
            for (const DecimalView& constant : numbers->values) {
                if (ordered(test, compare_decimal(*read, constant))) return true;
            }
            return false;
        }
        case ValueKind::Time: {
            const std::optional<std::int64_t> read = kavlo::columns::parse_utc_timestamp(value);
            if (!read) return false;
            for (const std::int64_t constant : term.integers) {
                if (ordered(test, compare_integers(*read, constant))) return true;
            }
            return false;
        }
        // Not reached through a filter from make, which refuses this kind for fields; prefix_holds
        // compares directions itself.
        case ValueKind::Direction:
            return false;
    }
    return false;
}

namespace {

// Whether `holds` is true of the value of some field with `tag` among the message's fields.
template <class Holds>
inline bool any_occurrence(const kavlo::message::RawMessage& message, std::uint32_t tag, Holds&& holds) noexcept {
    const std::uint8_t* frame = message.bytes().view().data();
    const std::span<const RawField> fields = message.fields().span();
    const RawField* field = fields.data();
    const RawField* const end = field + fields.size();
    for (;; ++field) {
        // The search, four fields a step: one compare a field, one end test a step.
        while (end - field >= 4 && field[0].tag != tag && field[1].tag != tag && field[2].tag != tag &&
               field[3].tag != tag) {
            // The skip stops before the group that holds the tag, or with fewer than four fields
            // left, so the single steps that follow are three at most. After an occurrence that
            // fails `holds`, the outer loop goes on from the next field.
            field += 4;
        }
        while (field != end && field->tag != tag) ++field;
        if (field == end) return false;
        if (holds(ByteView(frame + field->value_start, field->value_end - field->value_start))) return true;
    }
}

}  // namespace

// Comparing not_equal with the answer of any_occurrence negates it for `!=` and keeps it
// otherwise. With the values A and B under one tag, `!= A` is false, since one occurrence equals
// A. When the tag is absent, `!=` is true and every other compare is false.
bool Filter::field_holds(const Term& term, const kavlo::message::RawMessage& message) const noexcept {
    const bool not_equal = term.compare == Compare::NotEqual;
    // `!=` is "no occurrence equals": the occurrences are tested for equality, and the answer negated.
    const Compare test = not_equal ? Compare::Equal : term.compare;
    if (term.kind == ValueKind::Number) {
        // The index comes from the term's address, so `term` must be an element of terms_ itself;
        // a copy would give a meaningless index.
        const Numbers& numbers = numbers_[static_cast<std::size_t>(&term - terms_.data())];
        if (numbers.range) {
            // The common case, a whole number against one constant: two compares, no call.
            return not_equal != any_occurrence(message, term.tag, [&](ByteView value) {
                if (const std::optional<std::int64_t> whole = small_integer(value)) {
                    return *whole >= numbers.low && *whole <= numbers.high;
                }
                // Reached for values small_integer cannot read, such as "5.0", which still need
                // the decimal compare. `test` is Equal for `!=`, in step with the range, which
                // make also built as equality.
                return value_holds(term, test, &numbers, value);
            });
        }
        return not_equal != any_occurrence(message, term.tag, [&](ByteView value) {
            return value_holds(term, test, &numbers, value);
        });
    }
    // One exact text needs no walk over constants. An In list with a single text goes the general
    // way below, with the same result.
    if (term.kind == ValueKind::Bytes && test == Compare::Equal && term.texts.size() == 1) {
        const std::string& constant = term.texts[0];
        return not_equal != any_occurrence(message, term.tag, [&](ByteView value) { return same_bytes(value, constant); });
    }
    return not_equal != any_occurrence(message, term.tag, [&](ByteView value) {
        return value_holds(term, test, nullptr, value);
    });
}

// A prefix has one time and one direction at most, so there are no occurrences to search. Without
// a value, which includes Direction::Unknown, `!=` holds and the other compares do not, just as
// for an absent field.
bool Filter::prefix_holds(const Term& term, const PrefixFields& prefix) noexcept {
    const bool not_equal = term.compare == Compare::NotEqual;
    const Compare test = not_equal ? Compare::Equal : term.compare;
    std::optional<std::int64_t> value;
    if (term.subject == Subject::PrefixTime) {
        value = prefix.time_ns;
    } else if (prefix.direction != Direction::Unknown) {
        value = static_cast<std::int64_t>(prefix.direction);
    }
    if (!value) return not_equal;
    for (const std::int64_t constant : term.integers) {
        // One equal constant settles the term: true for a list or an ordering compare that is met,
        // false for `!=`.
        if (ordered(test, compare_integers(*value, constant))) return !not_equal;
    }
    return not_equal;
}

namespace {

// Reads the program's little-endian fields in order; once a read runs past the end, every
// later one fails too.
class Decoder {
public:
    explicit Decoder(ByteView data) : data_(data) {}

    bool ok() const noexcept { return ok_; }
    bool at_end() const noexcept { return at_ == data_.size(); }

    std::uint64_t unsigned_of(std::size_t width) noexcept {
        // at_ stays at or below the size, because it moves only after this test, so the
        // subtraction cannot wrap. A failed read gives 0, and callers may go on and check ok()
        // once at the end.
        if (!ok_ || data_.size() - at_ < width) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        // Each byte is widened to 64 bits before the shift, which goes up to 56 for an eight-byte
        // field. The bytes 2A 01 00 00 give 0x2A + 0x100 = 298.
        for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{data_[at_ + i]} << (8 * i);
        at_ += width;
        return value;
    }
    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(unsigned_of(1)); }
    std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(unsigned_of(4)); }
    std::int64_t i64() noexcept { return static_cast<std::int64_t>(unsigned_of(8)); }

    std::string text(std::uint32_t size) {
        if (!ok_ || data_.size() - at_ < size) {
            ok_ = false;
            return {};
        }
        std::string out(reinterpret_cast<const char*>(data_.data() + at_), size);
        at_ += size;
        return out;
    }

    // A count of items of at least `least` bytes each: more than the rest could hold is refused
    // before anything is reserved for them.
    std::uint32_t count(std::size_t least) noexcept {
        const std::uint32_t n = u32();
        // Dividing what is left avoids the overflow that n * least could bring. With 25 bytes left
        // and items of at least 11, a count of 2 passes and 3 is refused. `least` must not be 0.
        if (ok_ && n > (data_.size() - at_) / least) ok_ = false;
        return ok_ ? n : 0;
    }

private:
    ByteView data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

// Layout: the three bytes "KF1", a count and the terms, then a count and the instructions. Here
// only the form is checked; whether terms and program make sense together is left to Filter::make.
std::optional<Filter> decode_filter(ByteView program) {
    if (program.size() < 3 || std::memcmp(program.data(), "KF1", 3) != 0) return std::nullopt;
    Decoder in(program.subspan(3));
    // A term takes at least 11 bytes: subject, compare and kind at one byte each, four for the tag
    // and four for the count of constants.
    std::vector<Term> terms(in.count(11));
    for (Term& term : terms) {
        const std::uint8_t subject = in.u8();
        const std::uint8_t compare = in.u8();
        const std::uint8_t kind = in.u8();
        // The raw bytes are checked before the casts, so each enum holds a value the later
        // switches expect.
        if (subject > 2 || compare > 6 || kind > 3) return std::nullopt;
        term.subject = static_cast<Subject>(subject);
        term.compare = static_cast<Compare>(compare);
        term.kind = static_cast<ValueKind>(kind);
        term.tag = in.u32();
        const bool texts = term.kind == ValueKind::Bytes || term.kind == ValueKind::Number;
        // The least size of a constant is 4 for a text, which is its length prefix with no bytes
        // after it, and 8 for an integer.
        const std::uint32_t constants = in.count(texts ? 4 : 8);
        for (std::uint32_t i = 0; i < constants && in.ok(); ++i) {
            if (texts) {
                term.texts.push_back(in.text(in.u32()));
            } else {
                term.integers.push_back(in.i64());
            }
        }
    }
    // An instruction is one byte of op and four of term index. The index is present for every op,
    // though make looks at it only for Op::Term.
    std::vector<Instruction> instructions(in.count(5));
    for (Instruction& instruction : instructions) {
        const std::uint8_t op = in.u8();
        if (op > 3) return std::nullopt;
        instruction.op = static_cast<Op>(op);
        instruction.term = in.u32();
    }
    // Catches any read that failed along the way, whose zeros may have passed the checks above,
    // and bytes left over after the last instruction.
    if (!in.ok() || !in.at_end() || instructions.empty()) return std::nullopt;
    return Filter::make(std::move(terms), std::move(instructions));
}

Filter conditions_filter(std::span<const Condition> conditions) {
    std::vector<Term> terms;
    std::vector<Instruction> program;
    for (const Condition& condition : conditions) {
        Term term;
        term.tag = condition.tag;
        term.texts.push_back(condition.value);
        // The index is taken before the term is pushed, so it is the place the term is about to
        // get. Three conditions give term 0, term 1, AND, term 2, AND: the depth stays at 2 or
        // less however many there are.
        program.push_back(Instruction{Op::Term, static_cast<std::uint32_t>(terms.size())});
        if (!terms.empty()) program.push_back(Instruction{Op::And, 0});
        terms.push_back(std::move(term));
    }
    if (terms.empty()) return Filter();
    std::optional<Filter> filter = Filter::make(std::move(terms), std::move(program));
    return filter ? std::move(*filter) : Filter();  // AND chains of Equal terms are always well formed
}

}  // namespace kavlo::logs
