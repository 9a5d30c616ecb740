// The class kavlo._logs.Reader: the log engine over input chunks, giving records, summary counts or JSON lines.
//
// One reader scans one input (see kavlo/logs/engine.hpp for the rules), whatever stands for SOH
// in it (`delimiter`). `where` keeps only the messages its filter keeps (the command line's
// --where, kavlo/_filters.py; kavlo/logs/filter.hpp); garble and text are never filtered. With `repair`, whole lines that are one
// frame but for one fault are messages marked with why (LogMessage.repaired, "repaired" in
// JSON lines, counted apart in the summary and by the `repaired` property). Its `output` decides what each chunk gives:
// - "records": the list of LogMessage, LogGarble and LogText records (kavlo/_log_records.py) the
//   chunk completed, one Python object per record (plus its offset, prefix and RawMessage);
// - "summary": an empty list; the counts of the command line's --summary gather in the reader
//   and summary() hands them out (and starts them afresh);
// - "json": a list of at most one bytes object, the chunk's JSON lines as the command line's
//   --json writes them (kavlo/logs/json_lines.hpp), fields read straight from the stream's
//   messages.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "kavlo/logs/filter.hpp"
#include "kavlo/logs/filter_prefix.hpp"
#include "kavlo/logs/engine.hpp"
#include "kavlo/logs/json_lines.hpp"
#include "kavlo/logs/msg_type_counts.hpp"
#include "logs.hpp"
#include "binding/raw_message_object.hpp"

namespace kavlo::ext::logs {

namespace {

namespace core = kavlo::message;
using kavlo::logs::Condition;
using kavlo::logs::Filter;
using kavlo::logs::LogEngine;
using kavlo::logs::MsgTypeCounts;
using kavlo::logs::Repair;
using kavlo::logs::Selection;

CachedClass LOG_MESSAGE{"kavlo._log_records", "LogMessage"};
CachedClass LOG_GARBLE{"kavlo._log_records", "LogGarble"};
CachedClass LOG_TEXT{"kavlo._log_records", "LogText"};
CachedClass GARBLED_REASON{"kavlo.errors", "GarbledReason"};

enum class Output { records, summary, json };

// What --summary counts.
struct Summary {
    std::uint64_t messages = 0;
    std::uint64_t message_bytes = 0;
    std::uint64_t prefix_bytes = 0;
    std::uint64_t garble_bytes = 0;
    std::uint64_t texts = 0;
    std::uint64_t text_bytes = 0;
    MsgTypeCounts msg_types;
    // Garble records per reason code, then those with no reason (a frame unfinished at the end).
    std::array<std::uint64_t, core::GARBLED_REASON_COUNT + 1> reasons{};
    // Repaired messages per Repair code (counted among the messages too).
    std::array<std::uint64_t, kavlo::logs::REPAIR_COUNT> repaired{};

    void add(const core::RawMessage& message, std::size_t prefix) {
        ++messages;
        message_bytes += message.bytes().size();
        prefix_bytes += prefix;
        msg_types.add(message.get(35));
    }
};

struct ReaderState {
    ReaderState(std::span<const std::uint32_t> tags, bool strict, std::uint64_t start, bool line_start,
                ByteView delimiter, bool repair)
        : engine(tags, strict, start, line_start, delimiter, repair) {}

    LogEngine engine;
    Output output = Output::records;
    bool copy = false;
    bool busy = false;    // while feed or finish runs
    bool broken = false;  // a feed or finish failed part way: the engine's state is lost
    std::uint64_t garbles = 0;
    std::uint64_t texts = 0;
    std::uint64_t malformed = 0;  // messages kept that hold a field with tag 0
    std::uint64_t repaired = 0;   // repaired messages kept

    Ref message_class;
    allocfunc message_alloc = nullptr;
    Ref garble_class;
    allocfunc garble_alloc = nullptr;
    Ref text_class;
    allocfunc text_alloc = nullptr;
    Ref raw_class;
    std::array<Ref, core::GARBLED_REASON_COUNT> reasons;  // the GarbledReason members by code
    std::array<Ref, kavlo::logs::REPAIR_COUNT> repairs;    // the reason strings by Repair code

    Selection selection;  // the fields JSON lines keep
    Filter where;         // the messages kept
    Summary summary;
    std::string text;  // JSON lines of the chunk
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* state;
};

ReaderState& state_of(PyObject* self) noexcept { return *reinterpret_cast<ReaderObject*>(self)->state; }

// ---- sinks ------------------------------------------------------------------------------------

// Whether a message is kept (--where), counting the kept ones that hold a malformed field.
bool kept(ReaderState& state, ByteView prefix, const core::RawMessage& message) {
    if (!state.where.empty() && !state.where.keeps(message, kavlo::logs::LazyPrefixFields(prefix))) return false;
    if (kavlo::logs::has_malformed_field(message.fields().span())) [[unlikely]] ++state.malformed;
    return true;
}

// Whether a repaired message is kept, counting it.
bool kept_repaired(ReaderState& state, const core::RawMessage& message) {
    if (!kept(state, ByteView{}, message)) return false;
    ++state.repaired;
    return true;
}

// Records as Python objects, appended to `out`.
struct RecordSink {
    ReaderState& state;
    PyObject* out;

    bool message(std::uint64_t offset, ByteView prefix, core::RawMessage&& message) {
        if (!kept(state, prefix, message)) return true;
        return append(offset, prefix, std::move(message), Py_None);
    }

    bool repaired(std::uint64_t offset, core::RawMessage&& message, Repair reason) {
        if (!kept_repaired(state, message)) return true;
        return append(offset, ByteView{}, std::move(message), state.repairs[static_cast<std::size_t>(reason)].get());
    }

    // A LogMessage of (offset, prefix, message, repaired).
    bool append(std::uint64_t offset, ByteView prefix, core::RawMessage&& message, PyObject* repaired) {
        Ref offset_object = created(PyLong_FromUnsignedLongLong(offset));
        Ref prefix_object = bytes_from(prefix);
        // A copy gets bytes of its own, so keeping it keeps no block of the stream's buffer; its
        // fields, offsets from the frame's start, stay as they are.
        core::RawMessage kept = state.copy
                                    ? core::RawMessage(core::SharedBytes::copy_of(message.bytes().view()), message.fields())
                                    : std::move(message);
        // As kavlo._core makes its messages: a new instance, then the message in place.
        PyObject* raw = new_instance(state.raw_class.get());
        if (raw == nullptr) return false;
        new (&reinterpret_cast<RawMessageObject*>(raw)->message) core::RawMessage(std::move(kept));
        Ref raw_object = Ref::steal(raw);
        Ref repaired_object = Ref::borrow(repaired);
        Ref record = record_of(state.message_class.get(), state.message_alloc,
                               {&offset_object, &prefix_object, &raw_object, &repaired_object});
        // An int, bytes, a RawMessage and None or a str hold no references, so no cycle can pass through the
        // record: the collector need not watch it (as it stops watching such plain tuples).
        PyObject_GC_UnTrack(record.get());
        return PyList_Append(out, record.get()) == 0;
    }

    bool garble(std::uint64_t offset, ByteView data, std::optional<core::GarbledReason> reason) {
        ++state.garbles;
        Ref offset_object = created(PyLong_FromUnsignedLongLong(offset));
        Ref data_object = bytes_from(data);
        Ref reason_object = Ref::borrow(reason ? state.reasons[static_cast<std::size_t>(*reason)].get() : Py_None);
        Ref record = record_of(state.garble_class.get(), state.garble_alloc, {&offset_object, &data_object, &reason_object});
        return PyList_Append(out, record.get()) == 0;
    }

    bool text(std::uint64_t offset, ByteView data) {
        ++state.texts;
        Ref offset_object = created(PyLong_FromUnsignedLongLong(offset));
        Ref data_object = bytes_from(data);
        Ref record = record_of(state.text_class.get(), state.text_alloc, {&offset_object, &data_object});
        PyObject_GC_UnTrack(record.get());  // an int and bytes: no cycle can pass through it
        return PyList_Append(out, record.get()) == 0;
    }
};

// The counts of --summary, gathered in the reader.
struct SummarySink {
    ReaderState& state;

    bool message(std::uint64_t, ByteView prefix, core::RawMessage&& message) {
        if (!kept(state, prefix, message)) return true;
        state.summary.add(message, prefix.size());
        return true;
    }

    bool repaired(std::uint64_t, core::RawMessage&& message, Repair reason) {
        if (!kept_repaired(state, message)) return true;
        state.summary.add(message, 0);
        ++state.summary.repaired[static_cast<std::size_t>(reason)];
        return true;
    }

    bool garble(std::uint64_t, ByteView data, std::optional<core::GarbledReason> reason) {
        ++state.garbles;
        Summary& summary = state.summary;
        ++summary.reasons[reason ? static_cast<std::size_t>(*reason) : core::GARBLED_REASON_COUNT];
        summary.garble_bytes += data.size();
        return true;
    }

    bool text(std::uint64_t, ByteView data) {
        ++state.texts;
        ++state.summary.texts;
        state.summary.text_bytes += data.size();
        return true;
    }
};

// JSON lines, gathered in the reader's text.
struct JsonSink {
    ReaderState& state;

    bool message(std::uint64_t offset, ByteView prefix, core::RawMessage&& message) {
        const std::uint64_t malformed = state.malformed;
        if (!kept(state, prefix, message)) return true;
        kavlo::logs::append_message_line(state.text, static_cast<long long>(offset), prefix, message.bytes().view(),
                                         message.fields().span(), state.selection, state.malformed != malformed);
        return true;
    }

    bool repaired(std::uint64_t offset, core::RawMessage&& message, Repair reason) {
        const std::uint64_t malformed = state.malformed;
        if (!kept_repaired(state, message)) return true;
        kavlo::logs::append_message_line(state.text, static_cast<long long>(offset), ByteView{}, message.bytes().view(),
                                         message.fields().span(), state.selection, state.malformed != malformed,
                                         kavlo::logs::repair_name(reason));
        return true;
    }

    bool garble(std::uint64_t offset, ByteView data, std::optional<core::GarbledReason> reason) {
        ++state.garbles;
        kavlo::logs::append_garble_line(state.text, static_cast<long long>(offset),
                           reason ? core::reason_name(*reason) : std::string_view("unfinished"), data);
        return true;
    }

    bool text(std::uint64_t offset, ByteView data) {
        ++state.texts;
        kavlo::logs::append_text_line(state.text, static_cast<long long>(offset), data);
        return true;
    }
};

// ---- construction ---------------------------------------------------------------------------

constexpr KeywordOnly NEW_KEYWORDS[] = {{"extra_length_tags", false}, {"strict", false},     {"copy", false},
                                        {"start", false},             {"line_start", false}, {"output", false},
                                        {"selected", false},          {"delimiter", false},  {"where", false},
                                        {"repair", false}};
constexpr CallSignature NEW{"Reader", "__new__", {}, 0, NEW_KEYWORDS};

Result<Output> output_argument(PyObject* value) {
    if (value == nullptr) return Output::records;
    if (!PyUnicode_Check(value)) return type_mismatch(value, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return Error::pending();
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (name == "records") return Output::records;
    if (name == "summary") return Output::summary;
    if (name == "json") return Output::json;
    PyErr_Format(PyExc_ValueError, "output must be 'records', 'summary' or 'json', not %R", value);
    return Error::pending();
}

// A compiled filter program (bytes, kavlo/_filters.py), or ((tag, value), ...): pairs of a tag
// number and bytes that must all hold, as exact bytes; None or absent for none.
Result<Filter> filter_argument(PyObject* value) {
    if (value == nullptr || value == Py_None) return Filter{};
    if (PyBytes_Check(value)) {
        Result<ByteView> program = bytes_argument(value);
        if (!program.ok()) return std::move(program.error());
        std::optional<Filter> filter = kavlo::logs::decode_filter(program.value());
        if (!filter) {
            PyErr_SetString(PyExc_ValueError, "not a filter program of kavlo._filters");
            return Error::pending();
        }
        return std::move(*filter);
    }
    Ref items = created(PySequence_Tuple(value));
    std::vector<Condition> conditions;
    const Py_ssize_t count = PyTuple_Size(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyTuple_GetItem(items.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2 || !PyBytes_Check(PyTuple_GetItem(pair, 1))) {
            PyErr_SetString(PyExc_TypeError, "a condition must be a (tag, bytes) pair");
            return Error::pending();
        }
        Ref tag_only = created(PyTuple_Pack(1, PyTuple_GetItem(pair, 0)));
        Result<std::vector<std::uint32_t>> tag = tag_list(tag_only.get());
        if (!tag.ok()) return std::move(tag.error());
        Result<ByteView> bytes = bytes_argument(PyTuple_GetItem(pair, 1));
        if (!bytes.ok()) return std::move(bytes.error());
        const ByteView given = bytes.value();
        conditions.push_back(Condition{tag.value()[0], std::string(reinterpret_cast<const char*>(given.data()), given.size())});
    }
    return kavlo::logs::conditions_filter(conditions);
}

// The record classes, the record tuples' allocators, and the GarbledReason members.
Status take_classes(ReaderState& state) {
    PyObject* message_class = LOG_MESSAGE.get();
    PyObject* garble_class = LOG_GARBLE.get();
    PyObject* text_class = LOG_TEXT.get();
    PyObject* raw_class = RAW_MESSAGE.get();
    PyObject* reason_class = GARBLED_REASON.get();
    if (message_class == nullptr || garble_class == nullptr || text_class == nullptr || raw_class == nullptr ||
        reason_class == nullptr) {
        return Error::pending();
    }
    if (Status status = tuple_allocator(message_class, state.message_alloc); !status.ok()) return status;
    if (Status status = tuple_allocator(garble_class, state.garble_alloc); !status.ok()) return status;
    if (Status status = tuple_allocator(text_class, state.text_alloc); !status.ok()) return status;
    state.message_class = Ref::borrow(message_class);
    state.garble_class = Ref::borrow(garble_class);
    state.text_class = Ref::borrow(text_class);
    state.raw_class = Ref::borrow(raw_class);
    for (unsigned code = 0; code < core::GARBLED_REASON_COUNT; ++code) {
        Ref number = created(PyLong_FromUnsignedLong(code));
        PyObject* call[] = {nullptr, number.get()};
        state.reasons[code] =
            Ref::steal(PyObject_Vectorcall(reason_class, call + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!state.reasons[code]) return Error::pending();
    }
    for (unsigned code = 0; code < kavlo::logs::REPAIR_COUNT; ++code) {
        const std::string_view name = kavlo::logs::repair_name(static_cast<Repair>(code));
        state.repairs[code] = created(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    }
    return Done{};
}

Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots;
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    std::vector<std::uint32_t> tags;
    if (slots[0] != nullptr) {
        Result<std::vector<std::uint32_t>> given = tag_list(slots[0]);
        if (!given.ok()) return note_argument_error("extra_length_tags");
        tags = std::move(given.value());
    }
    Result<bool> strict = flag_argument(slots[1], false);
    if (!strict.ok()) return note_argument_error("strict");
    Result<bool> copy = flag_argument(slots[2], false);
    if (!copy.ok()) return note_argument_error("copy");
    std::uint64_t start = 0;
    if (slots[3] != nullptr) {
        start = PyLong_AsUnsignedLongLong(slots[3]);
        if (start == static_cast<std::uint64_t>(-1) && PyErr_Occurred() != nullptr) return note_argument_error("start");
    }
    Result<bool> line_start = flag_argument(slots[4], true);
    if (!line_start.ok()) return note_argument_error("line_start");
    Result<Output> output = output_argument(slots[5]);
    if (!output.ok()) return note_argument_error("output");
    Selection selection;
    if (slots[6] != nullptr && slots[6] != Py_None) {
        Result<std::vector<std::uint32_t>> given = tag_list(slots[6]);
        if (!given.ok()) return note_argument_error("selected");
        selection.all = false;
        selection.tags = std::move(given.value());
        std::sort(selection.tags.begin(), selection.tags.end());
    }

    Result<ByteView> delimiter = delimiter_argument(slots[7]);
    if (!delimiter.ok()) return note_argument_error("delimiter");
    Result<Filter> where = filter_argument(slots[8]);
    if (!where.ok()) return note_argument_error("where");
    Result<bool> repair = flag_argument(slots[9], false);
    if (!repair.ok()) return note_argument_error("repair");

    auto state = std::make_unique<ReaderState>(tags, strict.value(), start, line_start.value(), delimiter.value(),
                                               repair.value());
    state->output = output.value();
    state->copy = copy.value();
    state->selection = std::move(selection);
    state->where = std::move(where.value());
    if (Status status = take_classes(*state); !status.ok()) return std::move(status.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    reinterpret_cast<ReaderObject*>(self)->state = state.release();
    return Ref::steal(self);
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

void reader_dealloc(PyObject* self) {
    guard_dealloc([&] { delete reinterpret_cast<ReaderObject*>(self)->state; });
    free_instance(self);
}

// ---- feed and finish ------------------------------------------------------------------------

KAVLO_COLD Error unusable(const char* why) {
    PyErr_SetString(PyExc_RuntimeError, why);
    return Error::pending();
}

// Runs the engine with the sink of the reader's output; gives that output's list. A failure
// (a Python error, or an exception through here) leaves the reader unusable.
template <class Step>
Result<Ref> run(ReaderState& state, Step&& step) {
    if (state.busy) [[unlikely]] return unusable("the reader is already in use");
    if (state.broken) [[unlikely]] return unusable("the reader failed before and cannot go on");
    state.busy = true;
    state.broken = true;
    struct Release {
        ReaderState& state;
        ~Release() { state.busy = false; }
    } release{state};
    Ref out = created(PyList_New(0));
    bool done = false;
    switch (state.output) {
        case Output::records: {
            RecordSink sink{state, out.get()};
            done = step(sink);
            break;
        }
        // The summary and JSON sinks are C++ only (counts, a std::string): the engine runs with
        // the interpreter lock released. The records sink makes Python objects, so never there.
        case Output::summary: {
            SummarySink sink{state};
            done = without_gil([&] { return step(sink); });
            break;
        }
        case Output::json: {
            JsonSink sink{state};
            done = without_gil([&] { return step(sink); });
            if (done && !state.text.empty()) {
                Ref text = created(PyBytes_FromStringAndSize(state.text.data(), static_cast<Py_ssize_t>(state.text.size())));
                state.text.clear();
                if (PyList_Append(out.get(), text.get()) < 0) done = false;
            }
            break;
        }
    }
    if (!done) return Error::pending();
    state.broken = false;
    return out;
}

constexpr const char* FEED_POSITIONAL[] = {"chunk"};
constexpr CallSignature FEED{"Reader", "feed", FEED_POSITIONAL, 1, {}};

Result<Ref> feed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, FEED.slot_count()> slots;
    if (!parse_arguments(FEED, args, nargs, kwnames, slots)) return Error::pending();
    Result<ByteView> chunk = bytes_argument(slots[0]);
    if (!chunk.ok()) return note_argument_error("chunk");
    // The bytes object stays alive (the caller holds it) and unchanged (bytes are immutable).
    const ByteView data = chunk.value();
    return run(state_of(self), [&](auto& sink) { return state_of(self).engine.feed(data, sink); });
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return feed_body(self, args, nargs, kwnames); });
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] { return run(state_of(self), [&](auto& sink) { return state_of(self).engine.finish(sink); }); });
}

// (messages, message bytes, prefix bytes, [(MsgType or None, count), ...], (count per reason code,
// ..., count without a reason), garble bytes, text records, text bytes, {repair reason: count}),
// then the counts start afresh. Repaired messages are among the messages too.
Result<Ref> summary_body(PyObject* self) {
    // Another thread's feed may be counting into it without the interpreter lock.
    if (state_of(self).busy) [[unlikely]] return unusable("the reader is already in use");
    Summary& summary = state_of(self).summary;
    Ref msg_types = created(PyList_New(0));
    for (const MsgTypeCounts::Entry& entry : summary.msg_types.entries()) {
        Ref key = entry.none ? Ref::borrow(Py_None)
                             : bytes_from(ByteView(reinterpret_cast<const std::uint8_t*>(entry.value.data()), entry.value.size()));
        Ref count = created(PyLong_FromUnsignedLongLong(entry.count));
        Ref pair = created(PyTuple_Pack(2, key.get(), count.get()));
        if (PyList_Append(msg_types.get(), pair.get()) < 0) return Error::pending();
    }
    Ref reasons = created(PyTuple_New(static_cast<Py_ssize_t>(summary.reasons.size())));
    for (std::size_t i = 0; i < summary.reasons.size(); ++i) {
        PyTuple_SetItem(reasons.get(), static_cast<Py_ssize_t>(i), created(PyLong_FromUnsignedLongLong(summary.reasons[i])).release());
    }
    Ref messages = created(PyLong_FromUnsignedLongLong(summary.messages));
    Ref message_bytes = created(PyLong_FromUnsignedLongLong(summary.message_bytes));
    Ref prefix_bytes = created(PyLong_FromUnsignedLongLong(summary.prefix_bytes));
    Ref garble_bytes = created(PyLong_FromUnsignedLongLong(summary.garble_bytes));
    Ref texts = created(PyLong_FromUnsignedLongLong(summary.texts));
    Ref text_bytes = created(PyLong_FromUnsignedLongLong(summary.text_bytes));
    Ref repaired = created(PyDict_New());
    for (std::size_t i = 0; i < summary.repaired.size(); ++i) {
        if (summary.repaired[i] == 0) continue;
        Ref count = created(PyLong_FromUnsignedLongLong(summary.repaired[i]));
        if (PyDict_SetItem(repaired.get(), state_of(self).repairs[i].get(), count.get()) < 0) return Error::pending();
    }
    Ref result = created(PyTuple_Pack(9, messages.get(), message_bytes.get(), prefix_bytes.get(), msg_types.get(),
                                      reasons.get(), garble_bytes.get(), texts.get(), text_bytes.get(), repaired.get()));
    summary = Summary{};
    return result;
}

PyObject* summary(PyObject* self, PyObject*) {
    return guard([&] { return summary_body(self); });
}

PyObject* position(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> {
        if (state_of(self).busy) [[unlikely]] return unusable("the reader is already in use");
        return created(PyLong_FromUnsignedLongLong(state_of(self).engine.position()));
    });
}

PyObject* garbles(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> {
        if (state_of(self).busy) [[unlikely]] return unusable("the reader is already in use");
        return created(PyLong_FromUnsignedLongLong(state_of(self).garbles));
    });
}

PyObject* texts(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> { return created(PyLong_FromUnsignedLongLong(state_of(self).texts)); });
}

PyObject* malformed(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> { return created(PyLong_FromUnsignedLongLong(state_of(self).malformed)); });
}

PyObject* repaired(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> { return created(PyLong_FromUnsignedLongLong(state_of(self).repaired)); });
}

PyMethodDef methods[] = {
    {"feed", as_slot<PyCFunction>(&feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, chunk, /)\n--\n\nScan the next chunk of input; return what it completed."},
    {"finish", as_slot<PyCFunction>(&finish), METH_NOARGS,
     "finish($self, /)\n--\n\nThe end of the input: return what is left."},
    {"summary", as_slot<PyCFunction>(&summary), METH_NOARGS,
     "summary($self, /)\n--\n\nThe counts gathered since the last call (output 'summary')."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"position", &position, nullptr, "The input offset up to which records have been formed or are pending.", nullptr},
    {"garbles", &garbles, nullptr, "How many garble records the reader has handed out or counted.", nullptr},
    {"texts", &texts, nullptr, "How many text records the reader has handed out or counted.", nullptr},
    {"malformed", &malformed, nullptr, "How many of the messages kept hold a malformed field (tag 0).", nullptr},
    {"repaired", &repaired, nullptr, "How many of the messages kept were repaired (read with repair).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Reader(*, extra_length_tags=(), strict=False, copy=False, start=0, line_start=True, "
                                  "output='records', selected=None, delimiter=None, where=None, repair=False)\n--\n\n"
                                  "The log records of one input, fed in chunks.")},
    {Py_tp_new, as_slot<void*>(&reader_new)},
    {Py_tp_dealloc, as_slot<void*>(&reader_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {0, nullptr},
};

PyType_Spec layout = {
    "kavlo._logs.Reader",
    sizeof(ReaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

ClassSlot reader_slot{"Reader", &layout};

constexpr const char* REPAIRED_POSITIONAL[] = {"frame"};
constexpr KeywordOnly REPAIRED_KEYWORDS[] = {{"extra_length_tags", false}};
constexpr CallSignature REPAIRED{nullptr, "repaired_message", REPAIRED_POSITIONAL, 1, REPAIRED_KEYWORDS};

// The message of a frame repaired for its BodyLength, as written (see the engine's rules): what a
// pickle of one holds. ValueError for a frame that is not one.
Result<Ref> repaired_message_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, REPAIRED.slot_count()> given_slots;
    if (!parse_arguments(REPAIRED, args, nargs, kwnames, given_slots)) return Error::pending();
    Result<ByteView> frame = bytes_argument(given_slots[0]);
    if (!frame.ok()) return note_argument_error("frame");
    std::vector<std::uint32_t> tags;
    if (given_slots[1] != nullptr) {
        Result<std::vector<std::uint32_t>> given = tag_list(given_slots[1]);
        if (!given.ok()) return note_argument_error("extra_length_tags");
        tags = std::move(given.value());
    }
    const core::Tokenizer tokenizer = core::Tokenizer::with_extra_length_tags(tags);
    const ByteView bytes = frame.value();
    std::optional<std::vector<std::uint8_t>> fixed;
    if (kavlo::logs::begins_frame(bytes) && bytes.size() <= core::DEFAULT_MAX_FRAME_SIZE) fixed = LogEngine::length_fixed(bytes);
    if (!fixed || !std::holds_alternative<core::RawMessage>(tokenizer.tokenize(
                      core::SharedBytes::copy_of(ByteView(fixed->data(), fixed->size()))))) {
        PyErr_SetString(PyExc_ValueError, "the frame is not one repaired for its BodyLength");
        return Error::pending();
    }
    PyObject* raw_class = RAW_MESSAGE.get();
    if (raw_class == nullptr) return Error::pending();
    core::RawMessage message = tokenizer.make_message(core::SharedBytes::copy_of(bytes));
    PyObject* raw = new_instance(raw_class);
    if (raw == nullptr) return Error::pending();
    new (&reinterpret_cast<RawMessageObject*>(raw)->message) core::RawMessage(std::move(message));
    return Ref::steal(raw);
}

}  // namespace

PyObject* reader_class() { return reader_slot.get(); }

PyObject* repaired_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return repaired_message_body(args, nargs, kwnames); });
}

}  // namespace kavlo::ext::logs
