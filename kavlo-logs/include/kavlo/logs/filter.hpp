// Which messages a read keeps: a filter expression (--where, where=), compiled to postfix instructions over terms.
//
// kavlo/_filters.py parses and checks the expression and compiles it to a program (the byte
// layout is at decode_filter below); the engine's sinks ask keeps() of every message. A term
// compares one subject with constants, each read once when the program is decoded:
// - a field by tag, as exact bytes (text types), as an exact decimal (numeric types: "1.50"
//   equals "1.5", "-0" equals "0", any number of digits) or as a UTCTIMESTAMP instant;
// - the prefix's time (nanoseconds since the epoch, UTC) or direction (in or out).
// A tag may repeat in a message (groups): a comparison holds when any occurrence holds, and
// `!=` holds when no occurrence equals (so `55 != IBM` is false for a message holding 55=IBM
// anywhere). A value that its kind cannot read (a number field holding "abc", a time that does
// not parse) equals nothing and orders against nothing. An absent tag, an unknown direction or
// a prefix time that does not parse: every comparison is false, `!=` is true.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/logs/prefix_fields.hpp"
#include "kavlo/message/bytes.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::logs {

enum class Subject : std::uint8_t { Field = 0, PrefixTime = 1, PrefixDirection = 2 };
enum class Compare : std::uint8_t { Equal = 0, NotEqual = 1, Less = 2, LessEqual = 3, Greater = 4, GreaterEqual = 5, In = 6 };
enum class ValueKind : std::uint8_t { Bytes = 0, Number = 1, Time = 2, Direction = 3 };
enum class Op : std::uint8_t { Term = 0, And = 1, Or = 2, Not = 3 };

// A decimal number read exactly from its text: '-'? digits with at most one '.', at least one
// digit (the forms the table's number columns read). `integer` has no leading zeros and
// `fraction` no trailing zeros, so "007.50" is {false, "7", "5"}, and zero is never negative
// ("-0.0" is {false, "", ""}). Views into the text read.
struct DecimalView {
    bool negative = false;
    std::string_view integer;
    std::string_view fraction;
};

std::optional<DecimalView> read_decimal(kavlo::message::ByteView text) noexcept;

// -1, 0 or 1 as a is below, equal to or above b.
int compare_decimal(const DecimalView& a, const DecimalView& b) noexcept;

// One comparison. `texts` holds the constants of Bytes and Number terms (as given), `numbers`
// the Number constants read, `integers` those of Time (nanoseconds) and Direction terms.
// Every compare but In has exactly one constant; In has one or more.
struct Term {
    Subject subject = Subject::Field;
    Compare compare = Compare::Equal;
    ValueKind kind = ValueKind::Bytes;
    std::uint32_t tag = 0;
    std::vector<std::string> texts;
    std::vector<std::int64_t> integers;
};

struct Instruction {
    Op op = Op::Term;
    std::uint32_t term = 0;  // for Op::Term
};

// The most results a program holds at once (its stack is one machine word of bits).
inline constexpr std::size_t MAX_FILTER_DEPTH = 64;

class Filter {
public:
    // Keeps every message.
    Filter() = default;
    // Moved, never copied: the read constants are views into the terms' own strings.
    Filter(Filter&&) noexcept = default;
    Filter& operator=(Filter&&) noexcept = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Nothing when the program is not well formed: a term out of range, a constant that its
    // kind cannot read, a kind its subject does not take, a stack that underflows, grows past
    // MAX_FILTER_DEPTH or does not end with one result.
    static std::optional<Filter> make(std::vector<Term> terms, std::vector<Instruction> program);

    bool empty() const noexcept { return program_.empty(); }
    // Whether any term reads the prefix: only then need a sink work out the prefix's fields.
    bool uses_prefix() const noexcept { return uses_prefix_; }

    // Whether the message is kept. `prefix_fields` is called (at most once, and only when a
    // term reads the prefix) for the PrefixFields of the message's line prefix, as a
    // `const PrefixFields&`.
    template <class PrefixOf>
    bool keeps(const kavlo::message::RawMessage& message, PrefixOf&& prefix_fields) const {
        if (program_.empty()) return true;
        if (program_.size() == 1 && terms_[program_[0].term].subject == Subject::Field) {
            return field_holds(terms_[program_[0].term], message);  // one comparison: no stack
        }
        const PrefixFields* prefix = nullptr;
        std::uint64_t stack = 0;  // bit i: the result at depth i
        std::size_t depth = 0;
        for (const Instruction& instruction : program_) {
            switch (instruction.op) {
                case Op::Term: {
                    const Term& term = terms_[instruction.term];
                    bool result;
                    if (term.subject == Subject::Field) {
                        result = field_holds(term, message);
                    } else {
                        if (prefix == nullptr) prefix = &static_cast<const PrefixFields&>(prefix_fields());
                        result = prefix_holds(term, *prefix);
                    }
                    stack = (stack & ~(std::uint64_t{1} << depth)) | (std::uint64_t{result} << depth);
                    ++depth;
                    break;
                }
                case Op::And:
                    --depth;
                    if (((stack >> depth) & 1) == 0) stack &= ~(std::uint64_t{1} << (depth - 1));
                    break;
                case Op::Or:
                    --depth;
                    if (((stack >> depth) & 1) != 0) stack |= std::uint64_t{1} << (depth - 1);
                    break;
                case Op::Not:
                    stack ^= std::uint64_t{1} << (depth - 1);
                    break;
            }
        }
        return (stack & 1) != 0;
    }

    // Whether the program is false for every message whose one MsgType (35) field holds `value`,
    // whatever its other terms give: each MsgType term is decided by `value` alone, the others
    // are unknown. Only a program with some such answer has a gate (has_msg_type_gate); for the
    // others this is always false. `MsgType in (D, 8) and 55 = IBM` has one: with MsgType 0 it
    // is false. `MsgType = D or 55 = IBM` has none.
    bool has_msg_type_gate() const noexcept { return !gate_terms_.empty(); }
    bool rejects_msg_type(kavlo::message::ByteView value) const noexcept;

    // Whether a checked frame (`frame`, SOH form) is certainly a message this filter drops,
    // told from its first bytes before the split: its body opens with the MsgType field, no
    // later field has tag 35 (a later "35=" right after an SOH and any zeros, even one inside a
    // data value, sends it the full way), and rejects_msg_type refuses its value. False when in
    // doubt: the full evaluation then decides. The frame's tokenizer must not take 8 or 9 for
    // length tags (the third field would then not end at its SOH).
    bool rejects_frame(kavlo::message::ByteView frame) const noexcept;

private:
    // A Number term's constants, read; views into its texts (which never move once made). When
    // every constant is a whole number of at most 18 digits, `integers` holds them too, and a
    // value of that form (most of them) compares as an int64 without the decimal reading.
    struct Numbers {
        std::vector<DecimalView> values;
        std::vector<std::int64_t> integers;  // empty unless every constant is such a number
        // With such constants and one of them (or any compare but In), the whole numbers that
        // meet the term's test (`=` for `!=`) are those in [low, high]: `>= 5` is [5, max].
        bool range = false;
        std::int64_t low = 0;
        std::int64_t high = 0;
    };

    void make_gate();
    bool field_holds(const Term& term, const kavlo::message::RawMessage& message) const noexcept;
    bool value_holds(const Term& term, Compare test, const Numbers* numbers, kavlo::message::ByteView value) const noexcept;
    static bool prefix_holds(const Term& term, const PrefixFields& prefix) noexcept;

    std::vector<Term> terms_;
    std::vector<Numbers> numbers_;  // per term; empty but for Number terms
    std::vector<Instruction> program_;
    bool uses_prefix_ = false;
    // The MsgType gate: the terms that read tag 35 (at most MAX_GATE_TERMS), and for each of
    // their 2^n results (bit i: gate_terms_[i] holds) whether the program is then false whatever
    // the other terms give. Empty when no result makes it so.
    static constexpr std::size_t MAX_GATE_TERMS = 6;
    std::vector<std::uint32_t> gate_terms_;
    std::uint64_t gate_false_ = 0;
};

// The program kavlo/_filters.py compiles, little-endian throughout:
//   "KF1", u32 term count, the terms, u32 instruction count, the instructions;
//   a term: u8 subject, u8 compare, u8 kind, u32 tag, u32 constant count, the constants;
//   a constant: u32 length and its bytes (Bytes, Number), or an i64 (Time, Direction);
//   an instruction: u8 op, u32 term.
// Nothing when the bytes are not such a program, or Filter::make refuses it.
std::optional<Filter> decode_filter(kavlo::message::ByteView program);

// TAG=VALUE conditions that must all hold, each by any field with its tag, with exact bytes
// (the form the log reader's `where` took first): one Bytes Equal term each, ANDed.
struct Condition {
    std::uint32_t tag;
    std::string value;
};
Filter conditions_filter(std::span<const Condition> conditions);

}  // namespace kavlo::logs
