// The log engine's sink for analysis: per-session and per-order state machines, input stretches, rates.
//
// Sessions. A session is the unordered pair of its two sides, each side a SenderCompID (49) with
// its SenderSubID (50), or a TargetCompID (56) with its TargetSubID (57); a direction is one side
// sending to the other (Direction rows: one per sender and target seen). Per direction:
//   - messages by MsgType, first and last time and offset;
//   - MsgSeqNum (34): the first message of a direction sets the next expected number. A number
//     above it is a gap (expected, received); below it, without PossDupFlag (43=Y), a repeat; with
//     PossDupFlag a resend, which never moves the expectation. A Logon (A) with ResetSeqNumFlag
//     (141=Y) or with MsgSeqNum 1 starts the count again; so does a SequenceReset (4) in reset
//     mode, at NewSeqNo (36); a gap fill (123=Y) moves the expectation up to NewSeqNo, never back;
//   - ResendRequest (2, BeginSeqNo 7, EndSeqNo 16), Reject (3, RefSeqNum 45, RefMsgType 372,
//     SessionRejectReason 373, Text 58), BusinessMessageReject (j, 45, 372,
//     BusinessRejectReason 380, 58), Logon (HeartBtInt 108, 58) and Logout (5, 58), as events;
//   - a silence: while the direction is logged on with a HeartBtInt, two of its messages in a
//     row further apart in time than HeartBtInt plus the margin (reported at the later one).
// Orders. A NewOrderSingle (D) opens an order under its ClOrdID (11), keyed by its session
// pair; an OrderCancelRequest (F) or OrderCancelReplaceRequest (G) whose OrigClOrdID (41) names a
// tracked order adds its ClOrdID to that order's names. Each ExecutionReport (8) of a tracked
// name sets: the first report (the acknowledgement), the first fill (ExecType 150 of 1, 2 or F,
// or OrdStatus 39 of 1 or 2) and, with an OrdStatus of 2, 3, 4, 8 or C, the final state, which
// closes the order. At most `order_limit` orders are open at once: a NewOrderSingle past that is
// counted (untracked) and not followed, so the state stays bounded whatever the input; orders
// still open at the end are reported as open.
// Stretches. Each record is counted in the stretch of input its offset lies in; stretches start
// `stretch_bytes` wide and double (neighbours merged) whenever they would pass STRETCH_LIMIT.
// Rates. Messages with a time are counted per time bucket and MsgType; buckets start a second
// wide and double whenever the span would need more than RATE_LIMIT of them.
//
// Times are SendingTime (52), or with `prefix_times` the time of the line prefix. Output that
// grows with the input (events and finished orders) is handed out by take() and never kept; at
// most `event_limit` events of each kind are handed out (the rest are counted only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavlo/logs/analysis/id_table.hpp"
#include "kavlo/logs/engine.hpp"
#include "kavlo/logs/prefix_fields.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::logs::analysis {

using kavlo::message::GarbledReason;

enum class EventKind : std::uint8_t {
    Gap = 0,
    Repeat,
    Resend,
    ResendRequest,
    GapFill,
    Reset,
    Reject,
    BusinessReject,
    Logon,
    Logout,
    Silence,
};
inline constexpr std::size_t EVENT_KINDS = 11;
// "gap", "repeat", ... as the tables name them.
std::string_view event_name(EventKind kind) noexcept;

// One event of a direction. Numbers not given by the message are NO_NUMBER.
inline constexpr std::int64_t NO_NUMBER = INT64_MIN;
struct Event {
    EventKind kind;
    std::uint32_t direction;
    std::uint64_t offset;
    std::optional<std::int64_t> time;
    std::int64_t seq;     // MsgSeqNum of the message
    std::int64_t first;   // gap/repeat/resend: expected; resend request: BeginSeqNo; reject: RefSeqNum;
                          // logon: HeartBtInt (s); silence: its length (ns); gap fill, reset: MsgSeqNum
    std::int64_t second;  // gap/repeat: received; resend request: EndSeqNo; gap fill, reset: NewSeqNo;
                          // silence: the HeartBtInt (ns)
    std::string code;     // reject: SessionRejectReason (373) or BusinessRejectReason (380)
    std::string ref_msg_type;  // reject: RefMsgType (372)
    std::string text;          // Text (58)
};

struct Order {
    std::uint32_t session;    // the pair's index
    std::uint32_t direction;  // who sent the NewOrderSingle
    std::string cl_ord_id;    // the NewOrderSingle's ClOrdID
    std::string last_id;      // the latest ClOrdID in its chain
    std::string symbol;
    std::uint64_t offset = 0;
    std::optional<std::int64_t> sent;
    std::optional<std::int64_t> acknowledged;
    std::optional<std::int64_t> filled;
    std::optional<std::int64_t> ended;
    std::string status;     // the last OrdStatus (39) seen
    std::uint32_t reports = 0;
    std::uint32_t replaces = 0;
    bool open = true;
    std::vector<std::string> names;  // every ClOrdID of the chain, for the table
};

struct Direction {
    std::string sender, sender_sub, target, target_sub;
    std::uint32_t session = 0;
    std::uint64_t messages = 0;
    std::vector<std::pair<std::string, std::uint64_t>> msg_types;  // in the order first seen
    std::optional<std::int64_t> first_time, last_time;
    std::uint64_t first_offset = 0, last_offset = 0;
    std::uint64_t untimed = 0;  // messages without a time that reads
    std::array<std::uint64_t, EVENT_KINDS> events{};
    std::uint64_t missing = 0;  // the MsgSeqNums the gaps skipped
    std::int64_t heartbeat_ns = 0;
    // The sequence state.
    std::optional<std::int64_t> expected;
    bool logged_on = false;
    std::optional<std::int64_t> silence_from;  // the time of the last message, for silences
    std::map<std::string, std::size_t, std::less<>> type_index;
    std::size_t last_type = 0;  // the entry of msg_types found last: runs of one MsgType are common
};

struct Stretch {
    std::uint64_t messages = 0, malformed = 0, text = 0, bytes = 0;
    std::array<std::uint64_t, kavlo::message::GARBLED_REASON_COUNT + 1> garble{};  // the last: unfinished
};

// Latencies of orders, counted in bins of a tenth of a decade from 1 ns (bin b holds
// [10^(b/10), 10^((b+1)/10)) ns; bin 0 also holds 0 and negative times).
inline constexpr std::size_t LATENCY_BINS = 130;
struct Latencies {
    std::array<std::uint64_t, LATENCY_BINS> ack{}, fill{}, end{};
    std::uint64_t orders = 0;
};

struct Options {
    bool prefix_times = false;
    std::int64_t heartbeat_margin_ns = 1'000'000'000;
    std::uint64_t event_limit = 100'000;
    std::uint32_t order_limit = 1u << 20;
    std::uint64_t stretch_bytes = 1u << 16;
    bool keep_orders = true;  // hand out every finished order (else only the slowest are kept)
    std::size_t slowest = 20;
    std::size_t group_limit = 256;  // symbols with latencies of their own; the rest are "(other)"
};

inline constexpr std::size_t STRETCH_LIMIT = 1024;
inline constexpr std::size_t RATE_LIMIT = 720;
inline constexpr std::size_t RATE_TYPES = 32;  // MsgTypes counted apart in rates; the rest are "(other)"

// The time a prefix gives, as the log's prefix format reads it. Today that is the first
// timestamp in the prefix (kavlo::columns::parse_prefix_time); the analysis takes its time from
// the PrefixFields either way.
PrefixFields prefix_fields_of(kavlo::message::ByteView prefix) noexcept;

class Analyzer {
public:
    explicit Analyzer(const Options& options) : options_(options) {}

    bool message(std::uint64_t offset, ByteView prefix, kavlo::message::RawMessage&& message);
    bool garble(std::uint64_t offset, ByteView data, std::optional<GarbledReason> reason);
    bool text(std::uint64_t offset, ByteView data);
    // A repaired message (a read with repair gives them) is analysed as any message is.
    bool repaired(std::uint64_t offset, kavlo::message::RawMessage&& message, kavlo::logs::Repair) {
        return this->message(offset, ByteView{}, std::move(message));
    }

    // The end of the input: silences up to the last time, open orders handed out as open.
    void finish();

    // Events and finished orders since the last call, in input order (orders as they closed).
    std::vector<Event> take_events() { return std::exchange(events_, {}); }
    std::vector<Order> take_orders() { return std::exchange(finished_, {}); }
    std::size_t orders_waiting() const noexcept { return finished_.size(); }

    const std::vector<Direction>& directions() const noexcept { return directions_; }
    std::size_t sessions() const noexcept { return pairs_.size(); }
    const std::vector<Stretch>& stretches() const noexcept { return stretches_; }
    std::uint64_t stretch_bytes() const noexcept { return stretch_bytes_; }
    // Rates: the bucket width, the first bucket's start, the MsgTypes, and per bucket a count per type.
    std::int64_t rate_width_ns() const noexcept { return rate_width_; }
    const std::map<std::int64_t, std::vector<std::uint64_t>>& rates() const noexcept { return rates_; }
    const std::vector<std::string>& rate_types() const noexcept { return rate_types_; }
    // Latencies over all orders, per symbol and per session pair.
    const Latencies& all_latencies() const noexcept { return all_; }
    const std::map<std::string, Latencies, std::less<>>& symbol_latencies() const noexcept { return by_symbol_; }
    const std::vector<Latencies>& session_latencies() const noexcept { return by_session_; }
    const std::vector<Order>& slowest_acks() const noexcept { return slowest_ack_; }
    const std::vector<Order>& slowest_fills() const noexcept { return slowest_fill_; }
    std::uint64_t orders_untracked() const noexcept { return untracked_; }
    std::uint64_t orders_open() const noexcept { return open_count_; }
    std::uint64_t messages() const noexcept { return messages_; }

private:
    struct Fields;
    std::uint32_t direction_of(const Fields& fields);
    void sequence(Direction& direction, std::uint32_t index, const Fields& fields, std::uint64_t offset,
                  std::optional<std::int64_t> time);
    void add_event(Direction& direction, Event&& event);
    void order_message(std::uint32_t index, const Fields& fields, std::uint64_t offset, std::optional<std::int64_t> time);
    void close_order(std::uint32_t slot);
    void count_latencies(const Order& order);
    Stretch& stretch_at(std::uint64_t offset);
    void count_rate(std::int64_t time, ByteView msg_type);

    Options options_;
    std::uint64_t messages_ = 0;
    std::vector<Direction> directions_;
    std::map<std::string, std::uint32_t, std::less<>> direction_index_;
    std::map<std::string, std::uint32_t, std::less<>> pairs_;
    std::string key_;  // scratch
    std::uint32_t last_direction_ = IdTable::NONE;
    std::vector<Event> events_;
    std::array<std::uint64_t, EVENT_KINDS> handed_{};  // events handed out per kind

    IdTable ids_;
    std::vector<Order> orders_;          // slots; a closed slot is on free_
    std::vector<std::uint32_t> free_;
    std::uint64_t open_count_ = 0;
    std::uint64_t untracked_ = 0;
    std::vector<Order> finished_;

    Latencies all_;
    std::map<std::string, Latencies, std::less<>> by_symbol_;
    std::vector<Latencies> by_session_;
    std::vector<Order> slowest_ack_, slowest_fill_;

    std::uint64_t stretch_bytes_ = 0;
    std::vector<Stretch> stretches_;

    std::int64_t rate_width_ = 1'000'000'000;
    std::map<std::int64_t, std::vector<std::uint64_t>> rates_;
    std::vector<std::string> rate_types_;
    std::map<std::string, std::size_t, std::less<>> rate_type_index_;
    std::size_t last_rate_type_ = 0;
    std::vector<std::uint64_t>* last_rate_ = nullptr;  // the bucket counted last
    std::int64_t last_bucket_ = 0;
};

}  // namespace kavlo::logs::analysis
