// kavlo._columns.Reader: the log engine over input chunks, its records straight into table batches.
//
//   Reader(tags, kinds, batch_size, *, extra_length_tags=(), strict=False, start=0,
//          line_start=True, window_start=0, window_end=2**63 - 1, delimiter=None, repair=False, groups=None,
//          where=None, prefix=b"a", prefix_columns=b"t", pass_over=True)
//
// feed(data) scans one chunk of input (delimited by SOH itself) and returns the batches it
// closed, each the tuple that extract() gives; finish() ends the input and returns the last
// batches, the one being filled included when it holds a row or a garble record. `start` is
// the input offset of the first byte fed and `line_start` whether a line begins there (the
// engine's own arguments); only records whose offset lies in [window_start, window_end) count.
// `groups` is a group layout (group_walk.hpp, made by kavlo._group_layout): rows then follow its
// exploded group and carry its nested ones (group_columns.hpp).
// past_end is true once a record at or after window_end has come: nothing fed later counts.
// `where`, a filter program of kavlo._filters (bytes) or None, keeps only the messages it
// keeps as rows; garble and text records are counted as before. With `pass_over` (the default),
// frames that the filter drops on their MsgType alone are checked but not split (the records are
// the same either way).
// `prefix` is the letter of the prefix format (prefix_formats.hpp; None: no parse) and
// `prefix_columns` the letters of the prefix columns to fill (python.hpp).
//
// The engine runs with the interpreter lock released (it fills C++ buffers only; the Python
// objects of the closed batches are made after the lock is back), so threads with readers of
// their own run at once. Not for concurrent use: a call that finds another one running (from
// another thread, or through Python code that a collection runs in between) raises
// RuntimeError; the busy flag is taken and given back while the lock is held. After a failure (MemoryError)
// the engine is in an unknown state, and every later call raises RuntimeError.
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "python.hpp"
#include "kavlo/logs/column_pool.hpp"
#include "kavlo/logs/column_sink.hpp"
#include "kavlo/logs/engine.hpp"
#include "kavlo/logs/filter.hpp"

namespace kavlo::ext::columns {

namespace {

using kavlo::columns::ColumnsSink;
using kavlo::logs::LogEngine;

struct ReaderState {
    kavlo::columns::PoolUse pool_use;  // first: the pool outlives the batches that the sink still holds
    LogEngine engine;
    ColumnsSink sink;
    bool busy = false;
    bool broken = false;
    bool finished = false;
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* state;  // owned; null only between allocation and construction
};

ReaderState& state_of(PyObject* self) noexcept { return *reinterpret_cast<ReaderObject*>(self)->state; }

constexpr const char* NEW_POSITIONAL[] = {"tags", "kinds", "batch_size"};
constexpr KeywordOnly NEW_KEYWORDS[] = {{"extra_length_tags", false}, {"strict", false},       {"start", false},
                                        {"line_start", false},        {"window_start", false}, {"window_end", false},
                                        {"delimiter", false},         {"repair", false},       {"groups", false},
                                        {"where", false},             {"prefix", false},       {"prefix_columns", false},
                                        {"pass_over", false}};
constexpr CallSignature NEW{"Reader", "__new__", NEW_POSITIONAL, 3, NEW_KEYWORDS};

Result<Ref> new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, NEW.slot_count()> slots;
    if (!parse_tuple_and_dict(NEW, args, kwargs, slots)) return Error::pending();
    Result<std::vector<std::uint32_t>> tags = tag_list_argument(slots[0], true, "tags");
    if (!tags.ok()) return note_argument_error("tags");
    Result<std::vector<Kind>> kinds = kinds_argument(slots[1], tags.value().size());
    if (!kinds.ok()) return note_argument_error("kinds");
    Result<std::int64_t> batch_size = int64_argument(slots[2], 0);
    if (!batch_size.ok()) return note_argument_error("batch_size");
    if (batch_size.value() < 1) {
        PyErr_SetString(PyExc_ValueError, "batch_size must be positive");
        return note_argument_error("batch_size");
    }
    std::vector<std::uint32_t> length_tags;
    if (slots[3] != nullptr) {
        Result<std::vector<std::uint32_t>> given = tag_list_argument(slots[3], false, "extra_length_tags");
        if (!given.ok()) return note_argument_error("extra_length_tags");
        length_tags = std::move(given.value());
    }
    Result<bool> strict = flag_argument(slots[4], false);
    if (!strict.ok()) return note_argument_error("strict");
    Result<std::int64_t> start = int64_argument(slots[5], 0);
    if (!start.ok()) return note_argument_error("start");
    if (start.value() < 0) {
        PyErr_SetString(PyExc_ValueError, "start must not be negative");
        return note_argument_error("start");
    }
    Result<bool> line_start = flag_argument(slots[6], true);
    if (!line_start.ok()) return note_argument_error("line_start");
    Result<std::int64_t> window_start = int64_argument(slots[7], 0);
    if (!window_start.ok()) return note_argument_error("window_start");
    Result<std::int64_t> window_end = int64_argument(slots[8], std::numeric_limits<std::int64_t>::max());
    if (!window_end.ok()) return note_argument_error("window_end");

    Result<ByteView> delimiter = delimiter_argument(slots[9]);
    if (!delimiter.ok()) return note_argument_error("delimiter");
    Result<bool> repair = flag_argument(slots[10], false);
    if (!repair.ok()) return note_argument_error("repair");
    std::optional<kavlo::columns::GroupLayouts> groups;
    if (slots[11] != nullptr && slots[11] != Py_None) {
        Result<ByteView> blob = bytes_argument(slots[11]);
        if (!blob.ok()) return note_argument_error("groups");
        groups = kavlo::columns::GroupLayouts::parse(blob.value());
        if (!groups) {
            PyErr_SetString(PyExc_ValueError, "groups is not a group layout (kavlo._group_layout)");
            return note_argument_error("groups");
        }
        if (groups->exploded() && groups->exploded()->tags != tags.value()) {
            PyErr_SetString(PyExc_ValueError, "the exploded group's columns must be the tags");
            return note_argument_error("groups");
        }
    }
    std::optional<kavlo::logs::Filter> filter;
    if (slots[12] != nullptr && slots[12] != Py_None) {
        Result<ByteView> program = bytes_argument(slots[12]);
        if (!program.ok()) return note_argument_error("where");
        filter = kavlo::logs::decode_filter(program.value());
        if (!filter) {
            PyErr_SetString(PyExc_ValueError, "not a filter program of kavlo._filters");
            return note_argument_error("where");
        }
    }
    Result<std::optional<PrefixFormat>> prefix = prefix_format_argument(slots[13]);
    if (!prefix.ok()) return note_argument_error("prefix");
    Result<PrefixColumns> prefix_columns = prefix_columns_argument(slots[14]);
    if (!prefix_columns.ok()) return note_argument_error("prefix_columns");

    std::unique_ptr<ReaderState> state(new ReaderState{
        {},
        LogEngine(length_tags, strict.value(), static_cast<std::uint64_t>(start.value()), line_start.value(),
                  delimiter.value(), repair.value()),
        ColumnsSink(tags.value(), kinds.value(), static_cast<std::size_t>(batch_size.value()), window_start.value(),
                    window_end.value(), std::move(groups), prefix.value(), prefix_columns.value()),
    });
    // Frames the filter drops on their MsgType alone are left unsplit, unless asked not to (the
    // tests compare both ways) or a length tag 8 or 9 would move the MsgType field.
    Result<bool> pass_over = flag_argument(slots[15], true);
    if (!pass_over.ok()) return note_argument_error("pass_over");
    const bool header_lengths = std::find(length_tags.begin(), length_tags.end(), 8u) != length_tags.end() ||
                                std::find(length_tags.begin(), length_tags.end(), 9u) != length_tags.end();
    if (filter) state->sink.keep_only(std::move(*filter), pass_over.value() && !header_lengths);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return Error::pending();
    reinterpret_cast<ReaderObject*>(self)->state = state.release();
    return Ref::steal(self);
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return new_body(type, args, kwargs); });
}

// Holds a reader for one call: refuses a re-entrant call and a reader that failed or finished.
class Use {
public:
    explicit Use(ReaderState& state) noexcept : state_(state) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        if (taken_) state_.busy = false;
    }

    Status take() {
        if (state_.busy) return refuse("the reader is already in use");
        if (state_.broken) return refuse("the reader failed earlier and cannot go on");
        if (state_.finished) return refuse("the reader is finished");
        state_.busy = taken_ = true;
        return Done{};
    }

private:
    KAVLO_COLD KAVLO_NOINLINE static Error refuse(const char* text) {
        PyErr_SetString(PyExc_RuntimeError, text);
        return Error::pending();
    }

    ReaderState& state_;
    bool taken_ = false;
};

// The batches the sink closed (and with `rest`, the one being filled) as a list of tuples.
Result<Ref> closed_batches(ColumnsSink& sink, bool rest) {
    std::vector<Batch> batches = sink.take_closed();
    if (rest) {
        if (std::optional<Batch> last = sink.take_rest()) batches.push_back(std::move(*last));
    }
    Ref list = created(PyList_New(static_cast<Py_ssize_t>(batches.size())));
    if (batches.empty()) return list;
    CopyOut copies;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        Result<Ref> item = batch_tuple(batches[i]);
        if (!item.ok()) return item;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.value().release());  // steals
    }
    // `batches` holds the sources until the copies are made; then their buffers go back to the
    // system (munmap) in the same release of the lock.
    copies.run([&] { std::vector<Batch>().swap(batches); });
    return list;
}

constexpr const char* FEED_POSITIONAL[] = {"data"};
constexpr CallSignature FEED{"Reader", "feed", FEED_POSITIONAL, 1, {}};

Result<Ref> feed_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, FEED.slot_count()> slots;
    if (!parse_arguments(FEED, args, nargs, kwnames, slots)) return Error::pending();
    Result<ByteView> data = bytes_argument(slots[0]);
    if (!data.ok()) return note_argument_error("data");
    ReaderState& state = state_of(self);
    Use use(state);
    if (Status s = use.take(); !s.ok()) return std::move(s.error());
    state.broken = true;  // until the engine is through and its batches are out
    // The bytes object stays alive (the caller holds it) and unchanged (bytes are immutable).
    const ByteView chunk = data.value();
    without_gil([&] { state.engine.feed(chunk, state.sink); });
    Result<Ref> batches = closed_batches(state.sink, false);
    if (batches.ok()) state.broken = false;
    return batches;
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return feed_body(self, args, nargs, kwnames); });
}

Result<Ref> finish_body(PyObject* self) {
    ReaderState& state = state_of(self);
    Use use(state);
    if (Status s = use.take(); !s.ok()) return std::move(s.error());
    state.broken = true;
    // Past the window nothing counts: the waiting frame and what follows it need no scan.
    if (!state.sink.past_end()) without_gil([&] { state.engine.finish(state.sink); });
    Result<Ref> batches = closed_batches(state.sink, true);
    if (batches.ok()) {
        state.broken = false;
        state.finished = true;
    }
    return batches;
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] { return finish_body(self); });
}

PyObject* past_end(PyObject* self, void*) {
    return guard([&]() -> Result<Ref> {
        ReaderState& state = state_of(self);
        // While another thread's call runs, the sink is being written without the lock.
        if (state.busy) {
            PyErr_SetString(PyExc_RuntimeError, "the reader is already in use");
            return Error::pending();
        }
        return Ref::borrow(state.sink.past_end() ? Py_True : Py_False);
    });
}

void reader_dealloc(PyObject* self) {
    guard_dealloc([&] { delete reinterpret_cast<ReaderObject*>(self)->state; });
    free_instance(self);
}

PyMethodDef reader_methods[] = {
    {"feed", as_slot<PyCFunction>(&feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data, /)\n--\n\nScan one chunk of input; return the batches it closed."},
    {"finish", as_slot<PyCFunction>(&finish), METH_NOARGS,
     "finish($self, /)\n--\n\nEnd the input; return the last batches."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getters[] = {
    {"past_end", &past_end, nullptr, "True once a record at or after window_end has come.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("Reader(tags, kinds, batch_size, *, extra_length_tags=(), strict=False, start=0, "
                                  "line_start=True, window_start=0, window_end=..., delimiter=None, repair=False, "
                                  "groups=None, where=None, prefix=b'a', prefix_columns=b't', pass_over=True)\n--\n\n"
                                  "A log read straight into Arrow-layout batches (see kavlo._tables).")},
    {Py_tp_new, as_slot<void*>(&reader_new)},
    {Py_tp_dealloc, as_slot<void*>(&reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getters},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "kavlo._columns.Reader",
    sizeof(ReaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    reader_slots,
};

ClassSlot reader_slot{"Reader", &reader_spec};

}  // namespace

PyObject* reader_class() { return reader_slot.get(); }

}  // namespace kavlo::ext::columns
