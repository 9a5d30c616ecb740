// kavlo._analysis.Analyzer: the log engine over input chunks, its records through the analysis sink.
//
//   Analyzer(*, prefix_times=False, heartbeat_margin_ns=10**9, event_limit=100000,
//            order_limit=2**20, stretch_bytes=65536, keep_orders=True, slowest=20,
//            extra_length_tags=(), strict=False, delimiter=None)
//
// feed(data) scans one chunk and returns the rows it completed, in input order: events as
//   ("event", kind, direction, offset, time, seq, first, second, code, ref_msg_type, text)
// and the orders that closed (with keep_orders) as one item of Arrow column buffers
// (order_columns below). summary() gives the slowest orders as tuples
//   ("order", session, direction, cl_ord_id, last_id, symbol, offset, sent, acknowledged,
//    filled, ended, status, reports, replaces, open, names)
// finish() ends the input and returns the last rows, the orders still open among them;
// summary() then gives the aggregates as a dict (kavlo/_analysis.pyi). Times are int nanoseconds
// since 1970 or None; numbers a message lacks are None; texts are latin-1 str.
//
// The engine runs with the interpreter lock released. Not for concurrent use: a call that finds
// another one running raises RuntimeError, as does any call after a failure (MemoryError).
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "kavlo/logs/analysis/analyzer.hpp"
#include "kavlo/logs/engine.hpp"

namespace kavlo::ext::analysis {

namespace {

using kavlo::logs::LogEngine;
using kavlo::logs::analysis::Analyzer;
using kavlo::logs::analysis::Direction;
using kavlo::logs::analysis::Event;
using kavlo::logs::analysis::Latencies;
using kavlo::logs::analysis::NO_NUMBER;
using kavlo::logs::analysis::Options;
using kavlo::logs::analysis::Order;
using kavlo::logs::analysis::Stretch;

// All that one Python object owns. The engine scans the input and reports to the sink, which
// gathers the rows and aggregates; the three flags decide which calls are accepted next.
struct AnalyzerState {
    LogEngine engine;
    Analyzer sink;
    // True while a call is running, also during the time it has given up the interpreter lock. Use
    // sets and clears it.
    bool busy = false;
    // Set before feed or finish starts work and cleared once its rows are built, so that any
    // failure in between leaves it set for good.
    bool broken = false;
    // Set once by a successful finish. From then on feed and finish are refused and summary is
    // accepted.
    bool finished = false;
};

struct AnalyzerObject {
    PyObject_HEAD
    AnalyzerState* state;  // owned; null only between allocation and construction
};

AnalyzerState& state_of(PyObject* self) noexcept { return *reinterpret_cast<AnalyzerObject*>(self)->state; }

// Latin-1 maps each byte to the code point of the same number (0xE9 becomes U+00E9), so text in
// any encoding, or none, decodes without an error.
Ref text(const std::string& value) {
    return created(PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
}
Ref integer(std::int64_t value) { return created(PyLong_FromLongLong(value)); }
Ref unsigned_integer(std::uint64_t value) { return created(PyLong_FromUnsignedLongLong(value)); }
// The sentinel NO_NUMBER becomes None, while 0 stays the int 0, so Python can tell a missing
// number from a zero.
Ref number(std::int64_t value) { return value == NO_NUMBER ? Ref::borrow(Py_None) : integer(value); }
Ref time(std::optional<std::int64_t> value) { return value ? integer(*value) : Ref::borrow(Py_None); }
Ref flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// A tuple of the given parts (each stolen into it).
template <std::size_t N>
Ref tuple(std::array<Ref, N>&& parts) {
    // PyTuple_SetItem takes over the reference it is given, hence release(): a part still owned by
    // its Ref would be released twice.
    Ref result = created(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) PyTuple_SetItem(result.get(), static_cast<Py_ssize_t>(i), parts[i].release());
    return result;
}

// PyList_Append adds a reference of its own, unlike PyTuple_SetItem, so `made` keeps and then
// drops its own one at the end of each turn.
template <class Range, class Make>
Ref list_of(const Range& items, Make make) {
    Ref result = created(PyList_New(0));
    for (const auto& item : items) {
        Ref made = make(item);
        if (PyList_Append(result.get(), made.get()) < 0) null_object();
    }
    return result;
}

// Fixed-size counters become a tuple of the same length, zeros included, so a position always
// stands for the same counter.
template <std::size_t N>
Ref counts(const std::array<std::uint64_t, N>& values) {
    Ref result = created(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) PyTuple_SetItem(result.get(), static_cast<Py_ssize_t>(i), unsigned_integer(values[i]).release());
    return result;
}

// Python reads the row by position, in the order given at the top of this file. A new part changes
// the tuple size here and has to be added to that description as well.
Ref event_row(const Event& event) {
    return tuple<11>({text("event"), text(std::string(kavlo::logs::analysis::event_name(event.kind))),
                      unsigned_integer(event.direction), unsigned_integer(event.offset), time(event.time),
                      number(event.seq), number(event.first), number(event.second), text(event.code),
                      text(event.ref_msg_type), text(event.text)});
}

Ref order_row(const Order& order) {
    // The number of names varies from order to order, so they get a tuple of their own, which goes
    // in as the last part.
    Ref names = created(PyTuple_New(static_cast<Py_ssize_t>(order.names.size())));
    for (std::size_t i = 0; i < order.names.size(); ++i) {
        PyTuple_SetItem(names.get(), static_cast<Py_ssize_t>(i), text(order.names[i]).release());
    }
    // Used for the slowest orders of summary(). Orders that close during feed or finish leave as
    // columns through order_columns instead.
    return tuple<16>({text("order"), unsigned_integer(order.session), unsigned_integer(order.direction),
                      text(order.cl_ord_id), text(order.last_id), text(order.symbol), unsigned_integer(order.offset),
                      time(order.sent), time(order.acknowledged), time(order.filled), time(order.ended),
                      text(order.status), unsigned_integer(order.reports), unsigned_integer(order.replaces),
                      flag(order.open), std::move(names)});
}

Ref direction_row(const Direction& direction) {
    // The message types go out as a list of (type, count) pairs in the order of the container, not
    // as a dict.
    Ref types = list_of(direction.msg_types, [](const std::pair<std::string, std::uint64_t>& entry) {
        return tuple<2>({text(entry.first), unsigned_integer(entry.second)});
    });
    return tuple<15>({text(direction.sender), text(direction.sender_sub), text(direction.target),
                      text(direction.target_sub), unsigned_integer(direction.session),
                      unsigned_integer(direction.messages), std::move(types), time(direction.first_time),
                      time(direction.last_time), unsigned_integer(direction.first_offset),
                      unsigned_integer(direction.last_offset), unsigned_integer(direction.untimed),
                      counts(direction.events), unsigned_integer(direction.missing), integer(direction.heartbeat_ns)});
}

Ref stretch_row(const Stretch& stretch) {
    return tuple<5>({unsigned_integer(stretch.messages), unsigned_integer(stretch.malformed),
                     unsigned_integer(stretch.text), unsigned_integer(stretch.bytes), counts(stretch.garble)});
}

Ref latency_row(const Latencies& latencies) {
    return tuple<4>({unsigned_integer(latencies.orders), counts(latencies.ack), counts(latencies.fill),
                     counts(latencies.end)});
}

Ref bytes_of(const std::vector<std::uint8_t>& data) {
    // PyBytes_FromStringAndSize copies the data, so the vector may be changed or freed afterwards.
    return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

// Appends the value's bytes in the host's order. Callers spell out T because it fixes the width in
// the buffer: put<std::int32_t> adds 4 bytes whatever the type of the argument. The copy by memcpy
// needs no alignment.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Arrow's layout of a column of int64 (with a validity bitmap, or none when every value is there).
struct IntColumn {
    std::vector<std::uint8_t> validity, data;
    // Whether any null was added. If not, tuple_of gives None in place of the bitmap, which Arrow
    // reads as all values present.
    bool nulls = false;
    void add(std::optional<std::int64_t> value, std::size_t row) {
        // Arrow's bitmap holds eight rows a byte, lowest bit first: row 10 is bit 2 of byte 1.
        // Rows must be added one by one from 0, since the code writes to the last byte and starts
        // a new one only when the row is a multiple of 8.
        if (row % 8 == 0) validity.push_back(0);
        if (value) validity.back() = static_cast<std::uint8_t>(validity.back() | (1u << (row % 8)));
        nulls = nulls || !value;
        // A null still takes eight bytes, so that the value of row i stays at offset 8 * i.
        put<std::int64_t>(data, value.value_or(0));
    }
    Ref tuple_of() { return tuple<2>({nulls ? bytes_of(validity) : Ref::borrow(Py_None), bytes_of(data)}); }
};

// A string column: int32 offsets and the bytes. OverflowError past 2 GiB of text.
struct TextColumn {
    std::vector<std::uint8_t> offsets, data;
    // Arrow wants one offset more than there are rows, starting with 0. The values "ab", "" and
    // "c" give the offsets 0, 2, 2, 3, and row i is the text between offsets i and i + 1.
    TextColumn() { put<std::int32_t>(offsets, 0); }
    bool add(const std::string& value) {
        // Checked before anything is written, so a refused value leaves the column as it was. The
        // new end must fit an int32 offset, which makes 2147483647 bytes the most one column can
        // hold.
        if (data.size() + value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
        data.insert(data.end(), value.begin(), value.end());
        put<std::int32_t>(offsets, static_cast<std::int32_t>(data.size()));
        return true;
    }
    Ref tuple_of() { return tuple<2>({bytes_of(offsets), bytes_of(data)}); }
};

// The finished orders as Arrow column buffers, in one tuple:
//   ("orders", rows, [(validity, data) x 9 int64 columns], [(offsets, data) x 4 string columns],
//    open bitmap, (list offsets, (name offsets, name data)))
// The int64 columns: session, direction, offset, sent, acknowledged, filled, ended, reports,
// replaces; the strings: cl_ord_id, last_id, symbol, status; the list: every ClOrdID of the chain.
Result<Ref> order_columns(const std::vector<Order>& orders) {
    std::array<IntColumn, 9> ints;
    std::array<TextColumn, 4> texts;
    // Holds the names of all orders one after another; list_offsets marks where each order's share
    // begins. Orders with 2 and 1 names give the list offsets 0, 2, 3.
    TextColumn names;
    std::vector<std::uint8_t> open, list_offsets;
    put<std::int32_t>(list_offsets, 0);
    std::int32_t listed = 0;
    for (std::size_t row = 0; row < orders.size(); ++row) {
        const Order& order = orders[row];
        // The order of these values is the order of the columns. Plain numbers such as session or
        // reports convert to a filled optional, so nulls can come only from the members that are
        // themselves optional, such as the times.
        const std::optional<std::int64_t> values[9] = {
            order.session, order.direction, static_cast<std::int64_t>(order.offset), order.sent, order.acknowledged,
            order.filled, order.ended, order.reports, order.replaces};
        for (std::size_t i = 0; i < ints.size(); ++i) ints[i].add(values[i], row);
        // The first column that refuses its value stops the rest of the row. The columns are then
        // of unequal length, which does no harm because the whole batch is dropped below.
        bool fits = texts[0].add(order.cl_ord_id) && texts[1].add(order.last_id) && texts[2].add(order.symbol) &&
                    texts[3].add(order.status);
        for (const std::string& name : order.names) fits = fits && names.add(name);
        if (!fits) {
            // The orders have already been taken from the sink at this point, so the batch cannot
            // be built again. Returning an error makes the calling feed or finish leave `broken`
            // set.
            PyErr_SetString(PyExc_OverflowError, "the order rows of one call hold more than 2 GiB of text");
            return Error::pending();
        }
        listed += static_cast<std::int32_t>(order.names.size());
        put<std::int32_t>(list_offsets, listed);
        // Packed like a validity bitmap, but the bits are the values themselves, so it goes out
        // even if no order is open.
        if (row % 8 == 0) open.push_back(0);
        if (order.open) open.back() = static_cast<std::uint8_t>(open.back() | (1u << (row % 8)));
    }
    Ref int_list = created(PyList_New(0));
    for (IntColumn& column : ints) {
        if (PyList_Append(int_list.get(), column.tuple_of().get()) < 0) null_object();
    }
    Ref text_list = created(PyList_New(0));
    for (TextColumn& column : texts) {
        if (PyList_Append(text_list.get(), column.tuple_of().get()) < 0) null_object();
    }
    return tuple<6>({text("orders"), unsigned_integer(orders.size()), std::move(int_list), std::move(text_list),
                     bytes_of(open), tuple<2>({bytes_of(list_offsets), names.tuple_of()})});
}

// Finished orders wait on the native side until there are this many (or the input ends), so that
// their batches are few and large.
constexpr std::size_t ORDER_BATCH = 1 << 16;

// The rows since the last call: the events in input order, then the orders that closed as one
// item of columns (with keep_orders; none when too few orders wait, unless `last`).
Result<Ref> rows(Analyzer& sink, bool last) {
    Ref result = created(PyList_New(0));
    // Events go out on every call; only orders are held back for a larger batch.
    for (const Event& event : sink.take_events()) {
        if (PyList_Append(result.get(), event_row(event).get()) < 0) null_object();
    }
    // With 65,535 orders waiting, feed returns events alone; at 65,536 the whole batch goes out.
    // finish passes `last`, so that a small remainder is not left behind.
    if (!last && sink.orders_waiting() < ORDER_BATCH) return result;
    const std::vector<Order> orders = sink.take_orders();
    // An empty batch adds no item, so a caller must not count on finding an "orders" item, even
    // after finish.
    if (!orders.empty()) {
        Result<Ref> columns = order_columns(orders);
        if (!columns.ok()) return columns;
        if (PyList_Append(result.get(), columns.value().get()) < 0) null_object();
    }
    return result;
}

void set_item(PyObject* dict, const char* key, Ref&& value) {
    // PyDict_SetItemString adds its own reference and does not take over the caller's, so `value`
    // is passed without release() and its Ref gives up its share as usual.
    if (PyDict_SetItemString(dict, key, value.get()) < 0) null_object();
}

// An absent argument gives the fallback unchecked. A given one must be an int of at least `lowest`
// that fits 64 bits; `what` names the argument in the error.
Result<std::int64_t> int64_of(PyObject* value, std::int64_t fallback, std::int64_t lowest, const char* what) {
    if (value == nullptr) return fallback;
    // bool is a subclass of int in Python, so without the second test True would pass as 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", what);
        return Error::pending();
    }
    const long long got = PyLong_AsLongLong(value);
    // -1 is both a legal result and the error mark, so only a pending exception tells them apart.
    // An int too large for 64 bits ends here, with the OverflowError already set.
    if (got == -1 && PyErr_Occurred() != nullptr) return Error::pending();
    if (got < lowest) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %lld", what, static_cast<long long>(lowest));
        return Error::pending();
    }
    return static_cast<std::int64_t>(got);
}

Result<std::vector<std::uint32_t>> tags_of(PyObject* value) {
    std::vector<std::uint32_t> tags;
    if (value == nullptr) return tags;
    // str and bytes are sequences too. Without this test b"\x5f" would be accepted as the tag 95.
    if (!PySequence_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "extra_length_tags must be a sequence of ints");
        return Error::pending();
    }
    const Py_ssize_t count = PySequence_Size(value);
    if (count < 0) return Error::pending();
    for (Py_ssize_t i = 0; i < count; ++i) {
        // PySequence_GetItem returns a new reference, which the Ref takes over. It can fail, for
        // instance when the sequence has shrunk since its size was read, and that exception is
        // passed on.
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) return Error::pending();
        Result<std::uint32_t> tag = extract_u32(item.get());
        if (!tag.ok()) return Error::pending();
        tags.push_back(tag.value());
    }
    return tags;
}

// The order here decides the slot numbers that new_body reads: prefix_times is slots[0] and
// delimiter is slots[9]. Inserting a keyword in the middle shifts every later slot.
constexpr KeywordOnly NEW_KEYWORDS[] = {
    {"prefix_times", false}, {"heartbeat_margin_ns", false}, {"event_limit", false}, {"order_limit", false},
    {"stretch_bytes", false}, {"keep_orders", false},        {"slowest", false},     {"extra_length_tags", false},
    {"strict", false},       {"delimiter", false},
};
constexpr CallSignature NEW{"Analyzer", "__new__", {}, 0, NEW_KEYWORDS};

// Checks every argument before it allocates, so a bad one leaves nothing to undo. Most values go
// into Options for the sink; extra_length_tags, strict and delimiter go to the engine.
Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots;
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    Options options;
    Result<bool> prefix_times = flag_argument(slots[0], false);
    if (!prefix_times.ok()) return note_argument_error("prefix_times");
    options.prefix_times = prefix_times.value();
    // For the integer settings the fallback is the value Options starts with, so those defaults
    // live in that type and not here.
    Result<std::int64_t> margin = int64_of(slots[1], options.heartbeat_margin_ns, 0, "heartbeat_margin_ns");
    if (!margin.ok()) return note_argument_error("heartbeat_margin_ns");
    options.heartbeat_margin_ns = margin.value();
    Result<std::int64_t> event_limit = int64_of(slots[2], static_cast<std::int64_t>(options.event_limit), 0, "event_limit");
    if (!event_limit.ok()) return note_argument_error("event_limit");
    options.event_limit = static_cast<std::uint64_t>(event_limit.value());
    Result<std::int64_t> order_limit = int64_of(slots[3], options.order_limit, 0, "order_limit");
    if (!order_limit.ok()) return note_argument_error("order_limit");
    // The limit is stored in 32 bits, so it is checked before the cast: 2147483647 is accepted and
    // 2147483648 refused.
    if (order_limit.value() > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_ValueError, "order_limit must be below 2**31");
        return note_argument_error("order_limit");
    }
    options.order_limit = static_cast<std::uint32_t>(order_limit.value());
    Result<std::int64_t> stretch = int64_of(slots[4], static_cast<std::int64_t>(options.stretch_bytes), 1, "stretch_bytes");
    if (!stretch.ok()) return note_argument_error("stretch_bytes");
    options.stretch_bytes = static_cast<std::uint64_t>(stretch.value());
    Result<bool> keep = flag_argument(slots[5], true);
    if (!keep.ok()) return note_argument_error("keep_orders");
    options.keep_orders = keep.value();
    Result<std::int64_t> slowest = int64_of(slots[6], static_cast<std::int64_t>(options.slowest), 0, "slowest");
    if (!slowest.ok()) return note_argument_error("slowest");
    if (slowest.value() > 10000) {
        PyErr_SetString(PyExc_ValueError, "slowest must be at most 10000");
        return note_argument_error("slowest");
    }
    options.slowest = static_cast<std::size_t>(slowest.value());
    Result<std::vector<std::uint32_t>> length_tags = tags_of(slots[7]);
    if (!length_tags.ok()) return note_argument_error("extra_length_tags");
    Result<bool> strict = flag_argument(slots[8], false);
    if (!strict.ok()) return note_argument_error("strict");
    Result<ByteView> delimiter = delimiter_argument(slots[9]);
    if (!delimiter.ok()) return note_argument_error("delimiter");

    // The unique_ptr keeps the state until the Python object exists. If the allocation below
    // fails, the state is freed on return; otherwise release() hands it to the object, and
    // analyzer_dealloc deletes it.
    std::unique_ptr<AnalyzerState> state(new AnalyzerState{
        LogEngine(length_tags.value(), strict.value(), 0, true, delimiter.value()),
        Analyzer(options),
    });
    // The type is built from a spec, so its allocator is fetched through PyType_GetSlot. The
    // allocator zeroes the memory, which is why `state` is null until it is assigned.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    reinterpret_cast<AnalyzerObject*>(self)->state = state.release();
    return Ref::steal(self);
}

PyObject* analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

// Sets the RuntimeError first and then returns the error that stands for a pending exception, so
// callers only have to pass it on.
KAVLO_COLD KAVLO_NOINLINE Error refuse(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    return Error::pending();
}

// Holds the analyzer for one call: refuses a re-entrant call and one that failed.
class Use {
public:
    // Constructing a Use claims nothing yet; the claim is made by take(), which can refuse.
    explicit Use(AnalyzerState& state) noexcept : state_(state) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // Only the Use that made the claim gives it up. Otherwise a refused second call would clear
    // the flag on its way out, while the first call was still running.
    ~Use() {
        if (taken_) state_.busy = false;
    }

    // `finished_ok` is the state the call needs: false for feed and finish, true for summary. The
    // flags are tested and set while the interpreter lock is held, before any work without it, so
    // two threads cannot both get through.
    Status take(bool finished_ok) {
        if (state_.busy) return refuse("the analyzer is already in use");
        if (state_.broken) return refuse("the analyzer failed earlier and cannot go on");
        if (state_.finished != finished_ok) return refuse(finished_ok ? "the analyzer is not finished" : "the analyzer is finished");
        state_.busy = taken_ = true;
        return Done{};
    }

private:
    AnalyzerState& state_;
    bool taken_ = false;
};

constexpr const char* FEED_POSITIONAL[] = {"data"};
constexpr CallSignature FEED{"Analyzer", "feed", FEED_POSITIONAL, 1, {}};

Result<Ref> feed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, FEED.slot_count()> slots;
    if (!parse_arguments(FEED, args, nargs, kwnames, slots)) return Error::pending();
    // The argument is checked before the analyzer is claimed, so a wrong type raises an error but
    // leaves the analyzer usable.
    Result<ByteView> data = bytes_argument(slots[0]);
    if (!data.ok()) return note_argument_error("data");
    AnalyzerState& state = state_of(self);
    Use use(state);
    if (Status s = use.take(false); !s.ok()) return std::move(s.error());
    state.broken = true;  // until the engine is through and its rows are out
    // The bytes object stays alive (the caller holds it) and unchanged (bytes are immutable).
    const ByteView chunk = data.value();
    // While the lock is released another Python thread may call in; `busy` is still set, so that
    // call is refused and does not reach the engine. Nothing in this lambda may touch Python
    // objects.
    without_gil([&] { state.engine.feed(chunk, state.sink); });
    // Building the rows creates Python objects, so it waits until the lock is held again.
    Result<Ref> result = rows(state.sink, false);
    // On an error some events or orders may already have left the sink and be lost, so the flag
    // stays set and later calls are refused.
    if (result.ok()) state.broken = false;
    return result;
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return feed_body(self, args, nargs, kwnames); });
}

Result<Ref> finish_body(PyObject* self) {
    AnalyzerState& state = state_of(self);
    Use use(state);
    if (Status s = use.take(false); !s.ok()) return std::move(s.error());
    state.broken = true;
    without_gil([&] {
        // The engine goes first, because it may still hand its last records to the sink. The sink
        // closes its books only after that.
        state.engine.finish(state.sink);
        state.sink.finish();
    });
    Result<Ref> result = rows(state.sink, true);
    if (result.ok()) {
        state.broken = false;
        // Set only when the last rows are out. If building them fails, summary stays refused as
        // well, because `broken` is still set.
        state.finished = true;
    }
    return result;
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] { return finish_body(self); });
}

// Reads the sink through a const reference and leaves `broken` alone, so it can be called again,
// even after a failure here. It holds the interpreter lock throughout, since nearly all its work
// is making Python objects.
Result<Ref> summary_body(PyObject* self) {
    AnalyzerState& state = state_of(self);
    Use use(state);
    if (Status s = use.take(true); !s.ok()) return std::move(s.error());
    const Analyzer& sink = state.sink;
    Ref result = created(PyDict_New());
    set_item(result.get(), "messages", unsigned_integer(sink.messages()));
    set_item(result.get(), "sessions", unsigned_integer(sink.sessions()));
    set_item(result.get(), "directions", list_of(sink.directions(), direction_row));
    set_item(result.get(), "stretch_bytes", unsigned_integer(sink.stretch_bytes()));
    set_item(result.get(), "stretches", list_of(sink.stretches(), stretch_row));
    set_item(result.get(), "rate_width_ns", integer(sink.rate_width_ns()));
    set_item(result.get(), "rate_types", list_of(sink.rate_types(), text));
    // Each entry becomes a pair of its integer key and a list of counts.
    set_item(result.get(), "rates", list_of(sink.rates(), [](const auto& entry) {
                 return tuple<2>({integer(entry.first), list_of(entry.second, unsigned_integer)});
             }));
    set_item(result.get(), "latencies", latency_row(sink.all_latencies()));
    set_item(result.get(), "symbol_latencies", list_of(sink.symbol_latencies(), [](const auto& entry) {
                 return tuple<2>({text(entry.first), latency_row(entry.second)});
             }));
    set_item(result.get(), "session_latencies", list_of(sink.session_latencies(), latency_row));
    set_item(result.get(), "slowest_acks", list_of(sink.slowest_acks(), order_row));
    set_item(result.get(), "slowest_fills", list_of(sink.slowest_fills(), order_row));
    set_item(result.get(), "orders_untracked", unsigned_integer(sink.orders_untracked()));
    return result;
}

PyObject* summary(PyObject* self, PyObject*) {
    return guard([&] { return summary_body(self); });
}

void analyzer_dealloc(PyObject* self) {
    // The state goes first, because the pointer to it lies in the memory that free_instance gives
    // back. Deleting a null pointer does nothing, so an object without a state is handled too.
    guard_dealloc([&] { delete reinterpret_cast<AnalyzerObject*>(self)->state; });
    free_instance(self);
}

// The flags must match the C signatures, since as_slot hides them from the compiler: feed takes an
// argument array, a count and keyword names, while the METH_NOARGS functions get an unused second
// argument. The part of each text before "--" is what Python shows as the signature.
PyMethodDef analyzer_methods[] = {
    {"feed", as_slot<PyCFunction>(&feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data, /)\n--\n\nScan one chunk of input; return the event and order rows it completed."},
    {"finish", as_slot<PyCFunction>(&finish), METH_NOARGS,
     "finish($self, /)\n--\n\nEnd the input; return the last rows, open orders included."},
    {"summary", as_slot<PyCFunction>(&summary), METH_NOARGS,
     "summary($self, /)\n--\n\nThe aggregates of a finished analysis, as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults in this text are documentation only. A change to a default in Options or new_body
// has to be repeated here by hand.
PyType_Slot analyzer_slots[] = {
    {Py_tp_doc, const_cast<char*>("Analyzer(*, prefix_times=False, heartbeat_margin_ns=1000000000, event_limit=100000, "
                                  "order_limit=1048576, stretch_bytes=65536, keep_orders=True, slowest=20, "
                                  "extra_length_tags=(), strict=False, delimiter=None)\n--\n\n"
                                  "Sessions, orders and input stretches of a log (see kavlo.analysis).")},
    {Py_tp_new, as_slot<void*>(&analyzer_new)},
    {Py_tp_dealloc, as_slot<void*>(&analyzer_dealloc)},
    {Py_tp_methods, analyzer_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag keeps
// it from replacing the type's attributes.
PyType_Spec analyzer_spec = {
    "kavlo._analysis.Analyzer",
    sizeof(AnalyzerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    analyzer_slots,
};

ClassSlot analyzer_slot{"Analyzer", &analyzer_spec};

}  // namespace

PyObject* analyzer_class() { return analyzer_slot.get(); }

}  // namespace kavlo::ext::analysis
