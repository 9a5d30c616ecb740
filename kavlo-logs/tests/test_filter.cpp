// The native filter's edge cases: exact decimals, empty and repeated values, absent tags, the prefix, malformed programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/logs/filter.hpp"
#include "kavlo/logs/filter_prefix.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace {

using kavlo::logs::Compare;
using kavlo::logs::Direction;
using kavlo::logs::Filter;
using kavlo::logs::Instruction;
using kavlo::logs::Op;
using kavlo::logs::PrefixFields;
using kavlo::logs::Subject;
using kavlo::logs::Term;
using kavlo::logs::ValueKind;
using kavlo::message::ByteView;

// The view borrows the string's bytes and owns nothing, so the string has to outlive it. That is
// why the tests below keep each text in a named std::string instead of passing a temporary.
ByteView view(const std::string& text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// A message of these fields ("tag=value" each) behind a BeginString.
kavlo::message::RawMessage message_of(const std::vector<std::string>& fields) {
    // This header carries only the BeginString, with no BodyLength or CheckSum. Messages built
    // here therefore have MsgType as their second field, unlike the frames of the gate test, where
    // it is the third.
    std::string frame = "8=FIX.4.4\x01";
    for (const std::string& field : fields) frame += field + '\x01';
    // The frame is a local that dies on return, so the message has to be built over bytes of its
    // own and not over a view of this string.
    return kavlo::message::Tokenizer::with_extra_length_tags({}).make_message(kavlo::message::SharedBytes::copy_of(view(frame)));
}

// Wraps one term in the smallest valid program: a single instruction that evaluates term 0 and
// leaves its result as the answer. The check is EXPECT rather than ASSERT because a fatal
// assertion returns void and cannot be used in a function that returns a Filter; hence the default
// Filter as fallback when make refuses the term.
Filter one_term(Term term) {
    std::vector<Term> terms{std::move(term)};
    std::optional<Filter> filter = Filter::make(std::move(terms), {Instruction{Op::Term, 0}});
    EXPECT_TRUE(filter.has_value());
    return filter ? std::move(*filter) : Filter();
}

// Builds a term on a message field, leaving the subject at its default; only the direction terms
// below change it. Number and Bytes constants travel as texts, while Time and Direction constants
// go into the integers member, so those terms are filled in by hand.
Term field_term(std::uint32_t tag, Compare compare, ValueKind kind, std::vector<std::string> texts) {
    Term term;
    term.tag = tag;
    term.compare = compare;
    term.kind = kind;
    term.texts = std::move(texts);
    return term;
}

const PrefixFields NO_PREFIX{};
// Passed to keeps as the callable that supplies the prefix. It returns a reference, so the object
// behind it has namespace scope and stays alive for the whole run.
const PrefixFields& no_prefix() { return NO_PREFIX; }

TEST(FilterDecimal, ReadsAndOrdersExactly) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Several pairs would go wrong under a simpler comparison. The thirty-digit values exceed
    // 64-bit integers and the precision of a double; 99999999999999999999 sorts after
    // 100000000000000000000 as text although it is smaller; and of two negatives the one with the
    // larger magnitude is the lower, so the value ending in 890 is above the one ending in 891.
    const Case cases[] = {
        {"1.50", "1.5", 0},   {"01.5", "1.5", 0},    {"1.", "1", 0},      {".5", "0.5", 0},
        {"-0", "0", 0},       {"-0.000", ".0", 0},   {"-1", "1", -1},     {"-2", "-1.5", -1},
        {"-1.5", "-1.50", 0}, {"10", "9.99", 1},     {"9.99", "9.991", -1}, {"100", "0100.0", 0},
        {"123456789012345678901234567890.1", "123456789012345678901234567890.09", 1},
        {"-123456789012345678901234567890", "-123456789012345678901234567891", 1},
        {"99999999999999999999", "100000000000000000000", -1},
        {"0.0000000000000000000001", "0", 1},
    };
    for (const Case& c : cases) {
        const std::string a = c.a;
        const std::string b = c.b;
        const auto x = kavlo::logs::read_decimal(view(a));
        const auto y = kavlo::logs::read_decimal(view(b));
        // Fatal on purpose: the next lines dereference both results, which is undefined if either
        // is empty.
        ASSERT_TRUE(x && y) << a << " " << b;
        // The result is matched against -1, 0 or 1 exactly, so compare_decimal may not return just
        // any negative or positive number. The swapped call below checks that the order is
        // antisymmetric, and that equal spellings such as -0 and 0 stay equal both ways.
        EXPECT_EQ(kavlo::logs::compare_decimal(*x, *y), c.order) << a << " vs " << b;
        EXPECT_EQ(kavlo::logs::compare_decimal(*y, *x), -c.order) << b << " vs " << a;
    }
    // At least one digit is required, on either side of the point: "1." and ".5" are read above,
    // but "." and "-." are not. Only a single leading minus is accepted as a sign, and surrounding
    // spaces are not skipped.
    for (const char* text : {"", "-", ".", "-.", "1.2.3", "1e5", "+1", " 1", "1 ", "abc", "0x10", "--1"}) {
        const std::string given = text;
        EXPECT_FALSE(kavlo::logs::read_decimal(view(given))) << '"' << given << '"';
    }
}

TEST(FilterTerms, NumbersCompareAsNumbersAndTextAsBytes) {
    const auto price = message_of({"35=D", "44=1.50", "55=IBM", "38=9"});
    EXPECT_TRUE(one_term(field_term(44, Compare::Equal, ValueKind::Number, {"1.5"})).keeps(price, no_prefix));
    // The same field and constant as the line above, but by bytes "1.50" has one character more
    // than "1.5", so they differ.
    EXPECT_FALSE(one_term(field_term(44, Compare::Equal, ValueKind::Bytes, {"1.5"})).keeps(price, no_prefix));
    EXPECT_TRUE(one_term(field_term(44, Compare::Greater, ValueKind::Number, {"-1"})).keeps(price, no_prefix));
    EXPECT_TRUE(one_term(field_term(44, Compare::Less, ValueKind::Number, {"10"})).keeps(price, no_prefix));
    // As bytes, "9" sorts after "10"; as numbers it is below.
    EXPECT_TRUE(one_term(field_term(38, Compare::Less, ValueKind::Number, {"10"})).keeps(price, no_prefix));
    EXPECT_FALSE(one_term(field_term(38, Compare::Less, ValueKind::Bytes, {"10"})).keeps(price, no_prefix));
    // When one text is a prefix of the other, the shorter sorts first: IB, then IBM, then IBMA.
    EXPECT_TRUE(one_term(field_term(55, Compare::Less, ValueKind::Bytes, {"IBMA"})).keeps(price, no_prefix));
    EXPECT_TRUE(one_term(field_term(55, Compare::Greater, ValueKind::Bytes, {"IB"})).keeps(price, no_prefix));
}

TEST(FilterTerms, EmptyUnreadableRepeatedAndAbsentValues) {
    // Tag 44 occurs twice and neither value is a number, so no occurrence can satisfy a numeric
    // comparison. Tag 55 repeats with two different values, and tag 58 is present but empty, in
    // contrast to the absent 9999 used below.
    const auto odd = message_of({"35=D", "44=", "44=abc", "55=A", "55=B", "58="});
    // A value that is no number equals nothing, orders against nothing; `!=` holds.
    EXPECT_FALSE(one_term(field_term(44, Compare::GreaterEqual, ValueKind::Number, {"0"})).keeps(odd, no_prefix));
    EXPECT_TRUE(one_term(field_term(44, Compare::NotEqual, ValueKind::Number, {"0"})).keeps(odd, no_prefix));
    // An empty text value is a value: it equals the empty constant.
    EXPECT_TRUE(one_term(field_term(58, Compare::Equal, ValueKind::Bytes, {""})).keeps(odd, no_prefix));
    EXPECT_FALSE(one_term(field_term(58, Compare::NotEqual, ValueKind::Bytes, {""})).keeps(odd, no_prefix));
    // Any occurrence holds a comparison; `!=` only when none equals.
    EXPECT_TRUE(one_term(field_term(55, Compare::Equal, ValueKind::Bytes, {"B"})).keeps(odd, no_prefix));
    // 55=A does differ from B, but that is not enough: the second occurrence equals B, so the
    // inequality fails.
    EXPECT_FALSE(one_term(field_term(55, Compare::NotEqual, ValueKind::Bytes, {"B"})).keeps(odd, no_prefix));
    // One match between any occurrence and any listed constant suffices; X matches nothing, A
    // matches the first 55.
    EXPECT_TRUE(one_term(field_term(55, Compare::In, ValueKind::Bytes, {"X", "A"})).keeps(odd, no_prefix));
    // An absent tag: false, but `!=` is true.
    EXPECT_FALSE(one_term(field_term(9999, Compare::Equal, ValueKind::Bytes, {""})).keeps(odd, no_prefix));
    EXPECT_FALSE(one_term(field_term(9999, Compare::Less, ValueKind::Number, {"1"})).keeps(odd, no_prefix));
    // The empty constant equals the empty value of tag 58 above but not a missing tag, so absent
    // and empty stay distinct.
    EXPECT_TRUE(one_term(field_term(9999, Compare::NotEqual, ValueKind::Bytes, {""})).keeps(odd, no_prefix));
}

TEST(FilterTerms, TimesAndThePrefix) {
    const auto timed = message_of({"35=D", "52=20260302-09:00:00.5"});
    Term sent;
    sent.tag = 52;
    sent.compare = Compare::Greater;
    sent.kind = ValueKind::Time;
    // Times are nanoseconds since the Unix epoch: 1772442000 seconds is 2026-03-02 09:00:00 UTC.
    // The message is half a second later, so Greater holds only if the fraction is counted. The LL
    // suffixes keep the product, about 1.77e18, in 64 bits.
    sent.integers = {1772442000LL * 1000000000LL};
    EXPECT_TRUE(one_term(sent).keeps(timed, no_prefix));
    sent.compare = Compare::Equal;
    // The single fraction digit in ".5" means tenths, which gives 500000000 ns, not 5.
    sent.integers = {1772442000LL * 1000000000LL + 500000000LL};
    EXPECT_TRUE(one_term(sent).keeps(timed, no_prefix));

    Term direction;
    direction.subject = Subject::PrefixDirection;
    direction.kind = ValueKind::Direction;
    direction.integers = {static_cast<std::int64_t>(Direction::In)};
    const Filter inbound = one_term(direction);
    EXPECT_TRUE(inbound.uses_prefix());
    // Counts how often keeps asks for the prefix. It is not reset between the calls below, so the
    // last check still expects 1.
    int calls = 0;
    PrefixFields in_prefix;
    in_prefix.direction = Direction::In;
    EXPECT_TRUE(inbound.keeps(timed, [&]() -> const PrefixFields& { ++calls; return in_prefix; }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(inbound.keeps(timed, no_prefix));  // unknown: false
    // A filter that reads no prefix never asks for it.
    one_term(field_term(35, Compare::Equal, ValueKind::Bytes, {"D"})).keeps(timed, [&]() -> const PrefixFields& {
        ++calls;
        return in_prefix;
    });
    EXPECT_EQ(calls, 1);
}

TEST(FilterPrefix, DirectionMarkers) {
    struct Case {
        const char* prefix;
        Direction direction;
    };
    // Markers count as whole words only: INFO, LOGIN and OUTPUT contain IN or OUT but give no
    // direction, and the dashes of a date are not arrows.
    const Case cases[] = {
        {"2026-03-02 09:00:00.000 INFO  IN: ", Direction::In}, {"OUT: ", Direction::Out},
        {"04/10/2006  15:20:27:   <== ", Direction::In},       {"12:00 ==> ", Direction::Out},
        {"x -> ", Direction::Out},                             {"x <- ", Direction::In},
        {"Received: ", Direction::In},                         {"Sent ", Direction::Out},
        {"INFO ", Direction::Unknown},                         {"LOGIN OUTPUT ", Direction::Unknown},
        {"", Direction::Unknown},                              {"2026-03-02 ", Direction::Unknown},
    };
    for (const Case& c : cases) {
        const std::string prefix = c.prefix;
        EXPECT_EQ(kavlo::logs::filter_prefix_fields(view(prefix)).direction, c.direction) << prefix;
    }
    // The same instant as in the time test above, so the prefix time and a field time share one
    // scale.
    const std::string timed = "20260302-09:00:00.000 IN: ";
    const PrefixFields fields = kavlo::logs::filter_prefix_fields(view(timed));
    EXPECT_TRUE(fields.matched);
    EXPECT_EQ(fields.time_ns, 1772442000LL * 1000000000LL);
}

TEST(FilterProgram, MalformedProgramsAreRefused) {
    // Makes a fresh valid term for each call, so that in the first four cases only the program can
    // be the reason for refusal.
    const auto term = [] { return field_term(35, Compare::Equal, ValueKind::Bytes, {"D"}); };
    EXPECT_FALSE(Filter::make({term()}, {Instruction{Op::Term, 1}}));                          // no such term
    EXPECT_FALSE(Filter::make({term()}, {Instruction{Op::Term, 0}, Instruction{Op::And, 0}}));  // underflow
    EXPECT_FALSE(Filter::make({term()}, {Instruction{Op::Term, 0}, Instruction{Op::Term, 0}}));  // two results
    EXPECT_FALSE(Filter::make({term()}, {Instruction{Op::Not, 0}}));
    // A constant that cannot be read is refused when the filter is built, whereas an unreadable
    // value in a message merely equals nothing.
    EXPECT_FALSE(Filter::make({field_term(44, Compare::Equal, ValueKind::Number, {"1e5"})}, {Instruction{Op::Term, 0}}));
    // Equal takes exactly one constant; a list belongs to In, which in turn may not be empty, as
    // the next line shows.
    EXPECT_FALSE(Filter::make({field_term(44, Compare::Equal, ValueKind::Bytes, {"a", "b"})}, {Instruction{Op::Term, 0}}));
    EXPECT_FALSE(Filter::make({field_term(44, Compare::In, ValueKind::Bytes, {})}, {Instruction{Op::Term, 0}}));
    std::vector<Instruction> deep;
    for (int i = 0; i < 65; ++i) deep.push_back(Instruction{Op::Term, 0});
    EXPECT_FALSE(Filter::make({term()}, deep));
    // 64 results at once fit: all of them ANDed.
    deep.pop_back();
    // Each And replaces two results by one, so 63 of them bring 64 down to the single result a
    // program must leave.
    for (int i = 0; i < 63; ++i) deep.push_back(Instruction{Op::And, 0});
    std::optional<Filter> wide = Filter::make({term()}, deep);
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->keeps(message_of({"35=D"}), no_prefix));
    EXPECT_FALSE(wide->keeps(message_of({"35=E"}), no_prefix));
    const std::string garbage = "KF1\xff\xff\xff\xff";
    EXPECT_FALSE(kavlo::logs::decode_filter(view(garbage)));
}

// The MsgType gate: a frame is refused before its split only when the program is false for it
// whatever its other fields hold, and never when a later field has tag 35 (written "035=" too) or
// "35=" follows an SOH inside a data value; whenever the gate refuses, the full evaluation drops it.
TEST(FilterGate, RefusesFramesOnTheirMsgTypeAlone) {
    const Term in_d8 = field_term(35, Compare::In, ValueKind::Bytes, {"D", "8"});
    const Term symbol = field_term(55, Compare::Equal, ValueKind::Bytes, {"IBM"});
    Term inbound;
    inbound.subject = Subject::PrefixDirection;
    inbound.kind = ValueKind::Direction;
    inbound.integers = {static_cast<std::int64_t>(Direction::In)};
    const Term not_zero = field_term(35, Compare::NotEqual, ValueKind::Bytes, {"0"});
    struct Program {
        const char* name;
        std::vector<Term> terms;
        std::vector<Instruction> program;
        bool gate;
    };
    const Instruction t0{Op::Term, 0}, t1{Op::Term, 1};
    // An And is false as soon as its MsgType term is, so those programs can be gated. With Or, 55
    // = IBM may still hold for any MsgType, so there is no gate. "not (35 != 0)" amounts to 35 = 0
    // and is gated too.
    const std::vector<Program> programs = {
        {"35 in (D, 8)", {in_d8}, {t0}, true},
        {"35 in (D, 8) and 55 = IBM", {in_d8, symbol}, {t0, t1, Instruction{Op::And, 0}}, true},
        {"35 in (D, 8) and direction = in", {in_d8, inbound}, {t0, t1, Instruction{Op::And, 0}}, true},
        {"not (35 != 0)", {not_zero}, {t0, Instruction{Op::Not, 0}}, true},
        {"35 in (D, 8) or 55 = IBM", {in_d8, symbol}, {t0, t1, Instruction{Op::Or, 0}}, false},
        {"55 = IBM", {symbol}, {t0}, false},
    };
    struct Frame {
        std::string body;
        bool decided;  // the MsgType alone may decide it
    };
    // The literals are split after each \x01 because a hex escape swallows all hex digits that
    // follow it: "\x0155" would be one escape. In the data case, 95=6 covers the six bytes a, SOH,
    // 3, 5, =, D.
    const std::vector<Frame> frames = {
        {"35=0\x01" "55=IBM\x01", true},
        {"35=D\x01" "55=IBM\x01", true},
        {"35=8\x01", true},
        {"35=A\x01" "135=D\x01" "58=x35=D\x01", true},           // no field of tag 35 follows
        {"35=0\x01" "55=IBM\x01" "35=D\x01", false},
        {"35=0\x01" "035=8\x01", false},
        {"35=0\x01" "00035=8\x01", false},
        {"35=0\x01" "95=6\x01" "96=a\x01" "35=D\x01", false},    // a data value: only sends it the full way
        {"49=X\x01" "35=0\x01", false},                            // MsgType is not the third field
    };
    // Puts the body right after tags 8 and 9, so a body starting with 35= has MsgType as third
    // field. The padding moves the optional trailing 35=D to a different offset each time.
    // BodyLength and CheckSum are constants, whatever the body.
    const auto frame_of = [](const std::string& body, std::size_t padding, bool repeat_at_end) {
        std::string frame = "8=FIX.4.4\x01" "9=5\x01" + body + "58=" + std::string(padding, 'x') + "\x01";
        if (repeat_at_end) frame += "35=D\x01";
        return frame + "10=000\x01";
    };
    for (const Program& p : programs) {
        std::optional<Filter> filter = Filter::make(p.terms, p.program);
        ASSERT_TRUE(filter) << p.name;
        EXPECT_EQ(filter->has_msg_type_gate(), p.gate) << p.name;
        const auto full = [&](const std::string& frame) {
            return kavlo::message::Tokenizer::with_extra_length_tags({}).make_message(
                kavlo::message::SharedBytes::copy_of(view(frame)));
        };
        // With the direction set to In, the direction term holds. Otherwise that program would
        // drop every frame by itself, and the check after a refusal would prove nothing about
        // MsgType.
        PrefixFields prefix;
        prefix.direction = Direction::In;
        const auto prefix_of = [&]() -> const PrefixFields& { return prefix; };
        // Paddings of every length up to beyond two vector steps: the search's steps and its last one.
        for (std::size_t padding = 0; padding < 80; ++padding) {
            for (const Frame& f : frames) {
                for (const bool repeat : {false, true}) {
                    const std::string frame = frame_of(f.body, padding, repeat);
                    const bool refused = filter->rejects_frame(view(frame));
                    // Refusing is only a shortcut, so a refused frame must also be dropped by the
                    // full evaluation of the same bytes.
                    if (refused) {
                        EXPECT_FALSE(filter->keeps(full(frame), prefix_of)) << p.name << " " << frame;
                    }
                    if (!f.decided || repeat || !p.gate) {
                        EXPECT_FALSE(refused) << p.name << " " << frame;
                    } else {
                        // Decided: refused exactly when no MsgType of D or 8 makes the program hold.
                        const bool d_or_8 = f.body.compare(0, 4, "35=D") == 0 || f.body.compare(0, 4, "35=8") == 0;
                        // The first letter of the name singles out the "not (35 != 0)" program,
                        // which holds only for 35=0; another program whose name starts with n
                        // would take this branch too. For the frame starting 35=0 it expects no
                        // refusal while the In programs expect one; for 35=A all of them refuse.
                        const bool expected = p.name[0] == 'n' ? f.body.compare(0, 4, "35=0") != 0 : !d_or_8;
                        EXPECT_EQ(refused, expected) << p.name << " " << frame;
                    }
                }
            }
        }
    }
}

}  // namespace
