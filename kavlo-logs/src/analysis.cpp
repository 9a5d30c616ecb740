// The analysis sink's state machines: sessions and their sequence numbers, orders, stretches, rates.
#include "kavlo/logs/analysis/analyzer.hpp"

#include <algorithm>
#include <cmath>

#include "kavlo/logs/values.hpp"

namespace kavlo::logs::analysis {

namespace {

// Indexed by the numeric value of EventKind in event_name(), so the names must stand in the order
// of the enumerators.
constexpr std::string_view EVENT_NAMES[EVENT_KINDS] = {
    "gap", "repeat", "resend", "resend_request", "gap_fill", "reset",
    "reject", "business_reject", "logon", "logout", "silence",
};

// Makes an owned copy, for what is kept after the message is gone; view_of() below only borrows
// the message's bytes. Both turn an absent field into the same empty text as a field without a
// value.
std::string text_of(std::optional<ByteView> view) {
    if (!view) return {};
    return std::string(reinterpret_cast<const char*>(view->data()), view->size());
}

std::string_view view_of(std::optional<ByteView> view) noexcept {
    if (!view) return {};
    return std::string_view(reinterpret_cast<const char*>(view->data()), view->size());
}

// An absent field, a value with a stray byte and one outside int64 all come back as NO_NUMBER, so
// callers test one sentinel.
std::int64_t number_of(std::optional<ByteView> view) noexcept {
    if (!view) return NO_NUMBER;
    return kavlo::columns::parse_int(*view).value_or(NO_NUMBER);
}

bool is_yes(std::optional<ByteView> view) noexcept { return view && view->size() == 1 && (*view)[0] == 'Y'; }

bool one_of(std::optional<ByteView> view, std::string_view letters) noexcept {
    return view && view->size() == 1 && letters.find(static_cast<char>((*view)[0])) != std::string_view::npos;
}

// The bin of a latency (analyzer.hpp: tenths of a decade from 1 ns).
std::size_t latency_bin(std::int64_t ns) noexcept {
    // Differences of zero or less, which clocks that disagree can give, share bin 0 with 1 ns;
    // this also keeps them away from the logarithm and the cast to an unsigned type. For 1500 ns
    // the logarithm is about 3.176, so the bin is 31.
    if (ns <= 1) return 0;
    const double bin = std::floor(std::log10(static_cast<double>(ns)) * 10.0);
    return std::min<std::size_t>(static_cast<std::size_t>(bin), LATENCY_BINS - 1);
}

// Floor division, for bucket numbers of times before 1970 too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // C++ division truncates towards zero, which would put times just before and just after 1970
    // into one bucket. With a = -1 and b = 60, q is 0 with remainder -1, the signs differ, and the
    // result is -1; for a = -60 the remainder is 0 and q stays -1.
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// An order without a sent time raises only the order count, so a histogram's sum may be lower than
// `orders`.
void add_latencies(Latencies& into, const Order& order) noexcept {
    ++into.orders;
    if (!order.sent) return;
    if (order.acknowledged) ++into.ack[latency_bin(*order.acknowledged - *order.sent)];
    if (order.filled) ++into.fill[latency_bin(*order.filled - *order.sent)];
    if (order.ended) ++into.end[latency_bin(*order.ended - *order.sent)];
}

// A copy of an order. Spelt out, with the names reserved first, because copying a vector whole
// calls an allocation check (std::__throw_bad_array_new_length) of a newer libstdc++ than the
// wheel may require; reserve's own length check makes that call unreachable.
Order copy_of(const Order& order) {
    Order copy;
    copy.session = order.session;
    copy.direction = order.direction;
    copy.cl_ord_id = order.cl_ord_id;
    copy.last_id = order.last_id;
    copy.symbol = order.symbol;
    copy.offset = order.offset;
    copy.sent = order.sent;
    copy.acknowledged = order.acknowledged;
    copy.filled = order.filled;
    copy.ended = order.ended;
    copy.status = order.status;
    copy.reports = order.reports;
    copy.replaces = order.replaces;
    copy.open = order.open;
    copy.names.reserve(order.names.size());
    for (const std::string& name : order.names) copy.names.push_back(name);
    return copy;
}

// Keeps the `limit` orders with the longest latency (as `latency` reads it), longest first.
template <class Latency>
void keep_slowest(std::vector<Order>& kept, const Order& order, std::size_t limit, Latency latency) {
    const std::optional<std::int64_t> own = latency(order);
    if (!own || limit == 0) return;
    if (kept.size() == limit && *latency(kept.back()) >= *own) return;
    // Inserting before the first strictly shorter latency keeps the list sorted and equal
    // latencies in order of arrival. With a limit of 3 and 90, 50, 20 kept, a new 50 goes behind
    // the old one and 20 drops off. The dereference holds because an order enters the list only
    // when it has this latency.
    const auto at = std::find_if(kept.begin(), kept.end(), [&](const Order& other) { return *latency(other) < *own; });
    kept.insert(at, copy_of(order));
    if (kept.size() > limit) kept.pop_back();
}

}  // namespace

std::string_view event_name(EventKind kind) noexcept { return EVENT_NAMES[static_cast<std::size_t>(kind)]; }

PrefixFields prefix_fields_of(ByteView prefix) noexcept {
    PrefixFields fields;
    fields.time_ns = kavlo::columns::parse_prefix_time(prefix);
    fields.matched = fields.time_ns.has_value();
    return fields;
}

// The fields the analysis reads, first occurrence of each, found in one walk over the message.
struct Analyzer::Fields {
    // These views borrow from the message, so a Fields must not outlive it; anything stored in
    // directions, orders or events is copied with text_of().
    std::optional<ByteView> msg_type, sender, target, sender_sub, target_sub, seq, poss_dup, sending_time, heartbeat,
        cl_ord_id, orig_cl_ord_id, ord_status, exec_type, symbol, ref_seq, ref_msg_type, session_reason,
        business_reason, text, begin_seq, end_seq, new_seq, gap_fill, reset_flag;
    bool malformed = false;

    explicit Fields(const kavlo::message::RawMessage& message) {
        for (const kavlo::message::RawField& field : message.fields()) {
            std::optional<ByteView>* slot = nullptr;
            switch (field.tag) {
                case kavlo::message::MALFORMED_TAG: malformed = true; break;
                case 7: slot = &begin_seq; break;
                case 11: slot = &cl_ord_id; break;
                case 16: slot = &end_seq; break;
                case 34: slot = &seq; break;
                case 35: slot = &msg_type; break;
                case 36: slot = &new_seq; break;
                case 39: slot = &ord_status; break;
                case 41: slot = &orig_cl_ord_id; break;
                case 43: slot = &poss_dup; break;
                case 45: slot = &ref_seq; break;
                case 49: slot = &sender; break;
                case 50: slot = &sender_sub; break;
                case 52: slot = &sending_time; break;
                case 55: slot = &symbol; break;
                case 56: slot = &target; break;
                case 57: slot = &target_sub; break;
                case 58: slot = &text; break;
                case 108: slot = &heartbeat; break;
                case 123: slot = &gap_fill; break;
                case 141: slot = &reset_flag; break;
                case 150: slot = &exec_type; break;
                case 372: slot = &ref_msg_type; break;
                case 373: slot = &session_reason; break;
                case 380: slot = &business_reason; break;
                default: break;
            }
            // Only an empty slot is filled, so a tag that comes again, as inside a repeating
            // group, does not replace the first value.
            if (slot != nullptr && !*slot) *slot = message.slice(field);
        }
    }

    bool is(std::string_view type) const noexcept { return view_of(msg_type) == type; }
};

std::uint32_t Analyzer::direction_of(const Fields& fields) {
    // Consecutive messages often share a direction, so the last one is compared first, without
    // building a key. An absent sub ID equals an empty one here just as it does in the key, so
    // both paths give the same direction.
    if (last_direction_ != IdTable::NONE) {
        const Direction& last = directions_[last_direction_];
        if (last.sender == view_of(fields.sender) && last.sender_sub == view_of(fields.sender_sub) &&
            last.target == view_of(fields.target) && last.target_sub == view_of(fields.target_sub)) {
            return last_direction_;
        }
    }
    // sender, SOH, sender sub, SOH, target, SOH, target sub: SOH never occurs in a value.
    key_.clear();
    for (const std::optional<ByteView>* part : {&fields.sender, &fields.sender_sub, &fields.target, &fields.target_sub}) {
        key_.append(view_of(*part));
        key_.push_back('\x01');
    }
    if (const auto found = direction_index_.find(key_); found != direction_index_.end()) {
        return last_direction_ = found->second;
    }
    // The session: the two sides in byte order, so both directions find the same pair.
    std::string side_a = text_of(fields.sender) + '\x01' + text_of(fields.sender_sub);
    std::string side_b = text_of(fields.target) + '\x01' + text_of(fields.target_sub);
    // A message from A to B and its answer from B to A both end up with A's side first, and so
    // with the same pair string and session number.
    if (side_b < side_a) std::swap(side_a, side_b);
    const std::string pair = side_a + '\x02' + side_b;
    std::uint32_t session;
    if (const auto found = pairs_.find(pair); found != pairs_.end()) {
        session = found->second;
    } else {
        // The new session's number is the count of pairs before the insertion. by_session_ must
        // grow in the same step, because count_latencies() indexes it by this number without a
        // check.
        session = static_cast<std::uint32_t>(pairs_.size());
        pairs_.emplace(pair, session);
        by_session_.emplace_back();
    }
    Direction direction;
    direction.sender = text_of(fields.sender);
    direction.sender_sub = text_of(fields.sender_sub);
    direction.target = text_of(fields.target);
    direction.target_sub = text_of(fields.target_sub);
    direction.session = session;
    const auto index = static_cast<std::uint32_t>(directions_.size());
    directions_.push_back(std::move(direction));
    direction_index_.emplace(key_, index);
    return last_direction_ = index;
}

// Events past the limit are still counted for their direction, so the counts stay complete while
// events_ holds just the first event_limit events of a kind.
void Analyzer::add_event(Direction& direction, Event&& event) {
    const auto kind = static_cast<std::size_t>(event.kind);
    std::uint64_t& count = direction.events[kind];
    ++count;
    // The cap is per kind over the whole input: the sum over directions is kept beside.
    if (handed_[kind] >= options_.event_limit) return;
    ++handed_[kind];
    events_.push_back(std::move(event));
}

// Works in two steps: it records the event that the message type itself stands for, then compares
// the sequence number with `expected`, the next number due in this direction (unset until one is
// known). The early returns of the second step are ordered: sequence resets, then logons that
// restart the count, then possible duplicates, and only then the plain comparison.
void Analyzer::sequence(Direction& direction, std::uint32_t index, const Fields& fields, std::uint64_t offset,
                        std::optional<std::int64_t> time) {
    const std::int64_t seq = number_of(fields.seq);
    const auto event = [&](EventKind kind, std::int64_t first, std::int64_t second) {
        return Event{kind, index, offset, time, seq, first, second, {}, {}, {}};
    };
    const bool poss_dup = is_yes(fields.poss_dup);
    const bool logon = fields.is("A");
    const bool sequence_reset = fields.is("4");

    if (logon) {
        direction.logged_on = true;
        const std::int64_t interval = number_of(fields.heartbeat);
        direction.heartbeat_ns = interval != NO_NUMBER && interval > 0 ? interval * 1'000'000'000 : 0;
        Event e = event(EventKind::Logon, interval, NO_NUMBER);
        e.text = text_of(fields.text);
        add_event(direction, std::move(e));
    } else if (fields.is("5")) {
        Event e = event(EventKind::Logout, NO_NUMBER, NO_NUMBER);
        e.text = text_of(fields.text);
        add_event(direction, std::move(e));
    } else if (fields.is("2")) {
        add_event(direction, event(EventKind::ResendRequest, number_of(fields.begin_seq), number_of(fields.end_seq)));
    } else if (fields.is("3") || fields.is("j")) {
        const bool business = fields.is("j");
        Event e = event(business ? EventKind::BusinessReject : EventKind::Reject, number_of(fields.ref_seq), NO_NUMBER);
        e.code = text_of(business ? fields.business_reason : fields.session_reason);
        e.ref_msg_type = text_of(fields.ref_msg_type);
        e.text = text_of(fields.text);
        add_event(direction, std::move(e));
    }

    // Without a readable number there is nothing to compare, but the event of the message type has
    // already been recorded above.
    if (seq == NO_NUMBER) return;
    // The message's own number is not compared with the expectation; only its new number matters.
    // With a new number of 20, a gap fill moves an expectation of 10 to 20 and leaves one of 25
    // alone, while a reset sets 20 in both cases.
    if (sequence_reset) {
        const std::int64_t next = number_of(fields.new_seq);
        const bool gap_fill = is_yes(fields.gap_fill);
        add_event(direction, event(gap_fill ? EventKind::GapFill : EventKind::Reset, seq, next));
        // A gap fill never moves the expectation back (a replay fills numbers already passed); a
        // reset sets it whichever way.
        if (next != NO_NUMBER && (!gap_fill || !direction.expected || next > *direction.expected)) direction.expected = next;
        return;
    }
    // A restarted count would otherwise show as a repeat of old numbers. Any other logon falls
    // through to the plain comparison, so one numbered 57 where 55 was due reports a gap of two.
    if (logon && (is_yes(fields.reset_flag) || seq == 1)) {
        direction.expected = seq + 1;
        return;
    }
    // Replayed messages carry old numbers, so they are recorded as resends and leave the
    // expectation where it was; otherwise each would count as a repeat. Only when no number is
    // known yet does one set the starting point.
    if (poss_dup) {
        add_event(direction, event(EventKind::Resend, direction.expected.value_or(NO_NUMBER), seq));
        if (!direction.expected) direction.expected = seq + 1;
        return;
    }
    // A log may begin in the middle of a session, so the first number seen is taken as the
    // starting point and not as a gap from 1.
    if (!direction.expected) {
        direction.expected = seq + 1;
        return;
    }
    const std::int64_t expected = *direction.expected;
    // With 5 expected and 8 received, the numbers 5, 6 and 7 are missing, so `missing` grows by 3
    // and 9 is expected next. Moving on at once means that a gap is reported a single time.
    if (seq > expected) {
        direction.missing += static_cast<std::uint64_t>(seq - expected);
        add_event(direction, event(EventKind::Gap, expected, seq));
        direction.expected = seq + 1;
    } else if (seq < expected) {
        // The expectation stays, so the next message in normal order still matches it.
        add_event(direction, event(EventKind::Repeat, expected, seq));
    } else {
        direction.expected = seq + 1;
    }
}

// The order of steps matters: direction_of() may add a direction, so the reference is taken after
// it, and the silence check runs before sequence(), so it judges the quiet time by the logon state
// and heartbeat that held before this message.
bool Analyzer::message(std::uint64_t offset, ByteView prefix, kavlo::message::RawMessage&& message) {
    ++messages_;
    const Fields fields(message);
    Stretch& stretch = stretch_at(offset);
    ++stretch.messages;
    stretch.bytes += message.bytes().size() + prefix.size();
    if (fields.malformed) ++stretch.malformed;

    std::optional<std::int64_t> time;
    // The time comes from one source by option, with no fallback to the other. If that source has
    // no readable time, the message counts as untimed and takes no part in rates or silence.
    if (options_.prefix_times) {
        time = prefix_fields_of(prefix).time_ns;
    } else if (fields.sending_time) {
        time = kavlo::columns::parse_utc_timestamp(*fields.sending_time);
    }

    const std::uint32_t index = direction_of(fields);
    Direction& direction = directions_[index];
    ++direction.messages;
    if (direction.messages == 1) direction.first_offset = offset;
    direction.last_offset = offset;
    const std::string_view type = view_of(fields.msg_type);
    // Remembers the position of the last type, which saves the lookup in runs of one type. The
    // size check is needed for a direction that has no types yet.
    if (direction.last_type < direction.msg_types.size() && direction.msg_types[direction.last_type].first == type) {
        ++direction.msg_types[direction.last_type].second;
    } else if (const auto found = direction.type_index.find(type); found != direction.type_index.end()) {
        direction.last_type = found->second;
        ++direction.msg_types[found->second].second;
    } else {
        direction.last_type = direction.msg_types.size();
        direction.type_index.emplace(std::string(type), direction.msg_types.size());
        direction.msg_types.emplace_back(std::string(type), 1);
    }
    if (time) {
        // Times need not rise from message to message, so both ends are kept as a minimum and a
        // maximum.
        if (!direction.first_time || *time < *direction.first_time) direction.first_time = time;
        if (!direction.last_time || *time > *direction.last_time) direction.last_time = time;
        // With a heartbeat of 30 s and a margin of 5 s, 36 s of quiet is a silence and exactly 35
        // s is not. A heartbeat of 0 means that the logon gave no usable interval, which turns the
        // check off.
        if (direction.logged_on && direction.heartbeat_ns > 0 && direction.silence_from &&
            *time - *direction.silence_from > direction.heartbeat_ns + options_.heartbeat_margin_ns) {
            add_event(direction, Event{EventKind::Silence, index, offset, time, number_of(fields.seq),
                                       *time - *direction.silence_from, direction.heartbeat_ns, {}, {}, {}});
        }
        direction.silence_from = time;
        count_rate(*time, fields.msg_type.value_or(ByteView{}));
    } else {
        ++direction.untimed;
    }
    sequence(direction, index, fields, offset, time);
    // Cleared after the silence check, so the quiet time before a logout still counts, while later
    // messages are not checked until the next logon.
    if (fields.is("5")) direction.logged_on = false;
    order_message(index, fields, offset, time);
    return true;
}

// Follows an order from its opening ('D') through cancel and replace requests ('F', 'G') to its
// execution reports ('8'). ids_ leads from a session and any name of the order to its slot; the
// key uses the session and not the direction because reports travel the opposite way to the order.
void Analyzer::order_message(std::uint32_t index, const Fields& fields, std::uint64_t offset,
                             std::optional<std::int64_t> time) {
    if (!fields.cl_ord_id || !fields.msg_type || fields.msg_type->size() != 1) return;
    const char type = static_cast<char>((*fields.msg_type)[0]);
    const std::uint32_t session = directions_[index].session;
    if (type == 'D') {
        if (ids_.find(session, *fields.cl_ord_id) != IdTable::NONE) return;  // a repeat of an open order
        // The limit is on orders open at one time. Reports for an order left out here find no slot
        // and are ignored.
        if (open_count_ >= options_.order_limit) {
            ++untracked_;
            return;
        }
        std::uint32_t slot;
        // Slots given back by close_order() are used first, so orders_ grows only to the largest
        // number of orders open at once.
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(orders_.size());
            orders_.emplace_back();
        }
        Order& order = orders_[slot];
        order = Order{};
        order.session = session;
        order.direction = index;
        order.cl_ord_id = text_of(fields.cl_ord_id);
        order.last_id = order.cl_ord_id;
        order.names.push_back(order.cl_ord_id);
        order.symbol = text_of(fields.symbol);
        order.offset = offset;
        order.sent = time;
        ids_.insert(session, *fields.cl_ord_id, slot);
        ++open_count_;
        return;
    }
    if ((type == 'F' || type == 'G') && fields.orig_cl_ord_id) {
        const std::uint32_t slot = ids_.find(session, *fields.orig_cl_ord_id);
        // A request for an unknown order is ignored, and so is one whose new ID is already in use,
        // so an ID never passes from one open order to another.
        if (slot == IdTable::NONE || ids_.find(session, *fields.cl_ord_id) != IdTable::NONE) return;
        Order& order = orders_[slot];
        // A chain's names are bounded like the orders: a chain that keeps growing stops adding names.
        if (order.names.size() >= 64) return;
        // The ID goes into both ids_ and `names`; close_order() erases just what `names` lists, so
        // an ID entered only in ids_ would keep pointing at a slot that is later reused.
        ids_.insert(session, *fields.cl_ord_id, slot);
        order.names.push_back(text_of(fields.cl_ord_id));
        if (type == 'G') ++order.replaces;
        return;
    }
    if (type != '8') return;
    std::uint32_t slot = ids_.find(session, *fields.cl_ord_id);
    // The original ID helps when the report names a new ID whose request was not recorded, for
    // example because it is not in the log.
    if (slot == IdTable::NONE && fields.orig_cl_ord_id) slot = ids_.find(session, *fields.orig_cl_ord_id);
    if (slot == IdTable::NONE) return;
    Order& order = orders_[slot];
    ++order.reports;
    order.last_id = text_of(fields.cl_ord_id);
    if (fields.ord_status) order.status = text_of(fields.ord_status);
    // The first report with a time counts as the acknowledgement, whatever it says, so a rejection
    // or an immediate fill sets it too.
    if (!order.acknowledged) order.acknowledged = time;
    // Records the first fill, partial or full: ExecType 1, 2 or F (trade), or OrdStatus 1 or 2.
    if (!order.filled && (one_of(fields.exec_type, "12F") || one_of(fields.ord_status, "12"))) order.filled = time;
    // The final states: filled, done for day, canceled, rejected and expired. close_order()
    // empties the slot, so everything the order should keep is set before the call and `order` is
    // not used after it.
    if (one_of(fields.ord_status, "2348C")) {
        order.ended = time;
        order.open = false;
        close_order(slot);
    }
}

void Analyzer::count_latencies(const Order& order) {
    add_latencies(all_, order);
    add_latencies(by_session_[order.session], order);
    auto found = by_symbol_.find(order.symbol);
    if (found == by_symbol_.end()) {
        // Once group_limit symbols have entries, further new ones share a single extra entry: with
        // a limit of 2, A and B get their own and C and D are counted together. The leading SOH
        // keeps its key apart from real symbols, as SOH cannot occur in a value.
        const std::string key = by_symbol_.size() < options_.group_limit ? order.symbol : std::string("\x01other");
        found = by_symbol_.try_emplace(key).first;
    }
    add_latencies(found->second, order);
    const auto ack = [](const Order& o) -> std::optional<std::int64_t> {
        if (!o.sent || !o.acknowledged) return std::nullopt;
        return *o.acknowledged - *o.sent;
    };
    const auto fill = [](const Order& o) -> std::optional<std::int64_t> {
        if (!o.sent || !o.filled) return std::nullopt;
        return *o.filled - *o.sent;
    };
    keep_slowest(slowest_ack_, order, options_.slowest, ack);
    keep_slowest(slowest_fill_, order, options_.slowest, fill);
}

// The order of steps matters: the names are erased while the order still holds them, and the
// latencies are counted before the order may be moved away. The reset then leaves `names` empty,
// which is how finish() tells a free slot from a used one.
void Analyzer::close_order(std::uint32_t slot) {
    Order& order = orders_[slot];
    for (const std::string& name : order.names) {
        ids_.erase(order.session, ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    }
    --open_count_;
    count_latencies(order);
    if (options_.keep_orders) {
        finished_.push_back(std::move(order));
    }
    order = Order{};
    free_.push_back(slot);
}

void Analyzer::finish() {
    // Orders still open, in the order they were opened (their offsets).
    std::vector<std::uint32_t> open;
    for (std::uint32_t slot = 0; slot < orders_.size(); ++slot) {
        if (!orders_[slot].names.empty()) open.push_back(slot);
    }
    // Slots are reused, so their numbers do not follow the order of opening. Closing in offset
    // order decides how finished_ is ordered and which of two equal latencies comes first among
    // the slowest.
    std::sort(open.begin(), open.end(), [&](std::uint32_t a, std::uint32_t b) { return orders_[a].offset < orders_[b].offset; });
    for (const std::uint32_t slot : open) close_order(slot);
}

// Keeps the number of stretches under STRETCH_LIMIT for input of any length by doubling their
// width until the offset fits. If the limit were 4 and the width 100, offset 450 would fall in
// stretch 4; at width 200 it falls in stretch 2. The returned reference holds only until the next
// call, which may resize or replace the vector.
Stretch& Analyzer::stretch_at(std::uint64_t offset) {
    // The width is set on first use, and at least 1 because it is a divisor.
    if (stretch_bytes_ == 0) stretch_bytes_ = std::max<std::uint64_t>(options_.stretch_bytes, 1);
    std::uint64_t at = offset / stretch_bytes_;
    while (at >= STRETCH_LIMIT) {
        // Twice as wide: each stretch takes in its right neighbour.
        std::vector<Stretch> merged((stretches_.size() + 1) / 2);
        // An odd count is rounded up, so five stretches become three and the last is carried over
        // alone. A counter added to Stretch must be summed here too, or widening would lose it.
        for (std::size_t i = 0; i < stretches_.size(); ++i) {
            Stretch& into = merged[i / 2];
            const Stretch& from = stretches_[i];
            into.messages += from.messages;
            into.malformed += from.malformed;
            into.text += from.text;
            into.bytes += from.bytes;
            for (std::size_t r = 0; r < into.garble.size(); ++r) into.garble[r] += from.garble[r];
        }
        stretches_.swap(merged);
        stretch_bytes_ *= 2;
        at = offset / stretch_bytes_;
    }
    if (at >= stretches_.size()) stretches_.resize(static_cast<std::size_t>(at) + 1);
    return stretches_[static_cast<std::size_t>(at)];
}

bool Analyzer::garble(std::uint64_t offset, ByteView data, std::optional<GarbledReason> reason) {
    Stretch& stretch = stretch_at(offset);
    // Garbled data without a reason is counted in the slot after the last reason, so the array
    // needs GARBLED_REASON_COUNT + 1 entries.
    ++stretch.garble[reason ? static_cast<std::size_t>(*reason) : kavlo::message::GARBLED_REASON_COUNT];
    stretch.bytes += data.size();
    return true;
}

bool Analyzer::text(std::uint64_t offset, ByteView data) {
    Stretch& stretch = stretch_at(offset);
    ++stretch.text;
    stretch.bytes += data.size();
    return true;
}

// Counts one message in a table of time buckets by message type. The type picks the column and the
// time picks the row; rows are only as long as their highest column used, so a reader must take
// missing columns as zero.
void Analyzer::count_rate(std::int64_t time, ByteView msg_type) {
    const std::string_view type(reinterpret_cast<const char*>(msg_type.data()), msg_type.size());
    std::size_t column;
    if (last_rate_type_ < rate_types_.size() && rate_types_[last_rate_type_] == type) {
        column = last_rate_type_;
    } else if (const auto found = rate_type_index_.find(type); found != rate_type_index_.end()) {
        column = found->second;
    } else if (rate_types_.size() < RATE_TYPES) {
        column = rate_types_.size();
        rate_types_.emplace_back(type);
        rate_type_index_.emplace(std::string(type), column);
    } else {
        // Types beyond the first RATE_TYPES share one last column, whose name is added once. They
        // are not entered in rate_type_index_, so each such message comes through here again.
        if (rate_types_.size() == RATE_TYPES) rate_types_.emplace_back("\x01other");
        column = RATE_TYPES;
    }
    last_rate_type_ = column;
    std::int64_t bucket = floor_div(time, rate_width_);
    // Messages close in time mostly hit the same bucket, which skips the map search and the width
    // check. last_bucket_ means something only while last_rate_ is set.
    if (last_rate_ != nullptr && bucket == last_bucket_) {
        if (last_rate_->size() <= column) last_rate_->resize(column + 1);
        ++(*last_rate_)[column];
        return;
    }
    // The limit is on the span from the lowest to the highest bucket, with the new one included
    // before it is inserted, and not on the number of filled buckets. If it were 4, buckets 10 to
    // 12 and a new 15 would span 5; after one merge they are 5, 6 and 7, which fit.
    while (!rates_.empty()) {
        const std::int64_t low = std::min(bucket, rates_.begin()->first);
        const std::int64_t high = std::max(bucket, rates_.rbegin()->first);
        if (static_cast<std::uint64_t>(high - low) < RATE_LIMIT) break;
        // Twice as wide: buckets 2k and 2k + 1 become bucket k.
        std::map<std::int64_t, std::vector<std::uint64_t>> merged;
        for (auto& [key, counts] : rates_) {
            // Floor division sends buckets -2 and -1 to -1, and 0 and 1 to 0. That agrees with
            // dividing a time by the doubled width, so old counts and new messages meet in the
            // same bucket.
            std::vector<std::uint64_t>& into = merged[floor_div(key, 2)];
            if (into.size() < counts.size()) into.resize(counts.size());
            for (std::size_t i = 0; i < counts.size(); ++i) into[i] += counts[i];
        }
        rates_.swap(merged);
        // The row it pointed to now belongs to `merged`, which is destroyed at the end of this
        // pass.
        last_rate_ = nullptr;
        rate_width_ *= 2;
        bucket = floor_div(time, rate_width_);
    }
    std::vector<std::uint64_t>& counts = rates_[bucket];
    if (counts.size() <= column) counts.resize(column + 1);
    ++counts[column];
    // Map nodes stay put until the next merge, which only this path does.
    last_rate_ = &counts;
    last_bucket_ = bucket;
}

}  // namespace kavlo::logs::analysis
