// Counts of log records for the command line's --summary: messages per MsgType, and their bytes.
//
// The Python summary (kavlo/_cli_render.py, SummaryRenderer.python_records) is the reference.
// MsgType is what RawMessage.get(35) gives (None when absent), so it follows the stream's own
// fields, length tags and all. Counts gather in C++ and reach the caller's dict once per call, in
// the order the values were first seen.
#include <cstdint>

#include "binding.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

namespace {

// Holds the interned "get", made on first use in summary_counts_body and reused for the method
// call on each message.
OnceSlot get_name_slot;

// Adds `count` to counts[key] (a dict, or a dict subclass such as Counter).
Status add_count(PyObject* counts, PyObject* key, std::size_t count) {
    // Null means either a missing key or a failed lookup, such as a key whose hash raises; only
    // the pending exception tells them apart. The lookup goes straight to the dict's storage, so a
    // subclass's __missing__ does not run.
    PyObject* old = PyDict_GetItemWithError(counts, key);  // borrowed
    if (old == nullptr && PyErr_Occurred() != nullptr) return Error::pending();
    // A new key starts at `count` and a known one grows by it: with 5 stored and 3 gathered, the
    // dict gets 8. Earlier totals from the caller therefore carry on across calls.
    Ref total = created(PyLong_FromSize_t(count));
    if (old != nullptr) total = created(PyNumber_Add(old, total.get()));
    if (PyDict_SetItem(counts, key, total.get()) < 0) return Error::pending();
    return Done{};
}

constexpr const char* SUMMARY_POSITIONAL[] = {"records", "message_class", "msg_types"};
constexpr CallSignature SUMMARY{nullptr, "summary_counts", SUMMARY_POSITIONAL, 3, {}};

// Reads all the records first and writes to `msg_types` only afterwards, so a malformed record
// raises with the caller's dict still as it was. The result is (messages, message bytes, prefix
// bytes, other records).
Result<Ref> summary_counts_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, SUMMARY.slot_count()> slots;
    if (!parse_arguments(SUMMARY, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* records = slots[0];
    PyObject* message_class = slots[1];
    PyObject* msg_types = slots[2];
    if (!PyList_Check(records)) return type_mismatch(records, reinterpret_cast<PyObject*>(&PyList_Type));
    if (!PyDict_Check(msg_types)) return type_mismatch(msg_types, reinterpret_cast<PyObject*>(&PyDict_Type));
    PyObject* raw_message = RAW_MESSAGE.get();
    PyObject* get_name = get_name_slot.get([] { return PyUnicode_InternFromString("get"); });
    PyObject* frame_name = bytes_name();
    if (raw_message == nullptr || get_name == nullptr || frame_name == nullptr) return Error::pending();
    Ref msg_type_tag = created(PyLong_FromLong(35));

    MsgTypeCounts counts;
    std::size_t messages = 0, message_bytes = 0, prefix_bytes = 0;
    Ref garbles = created(PyList_New(0));
    // The size is read again on every pass and the record is held, because the method call below
    // goes through Python's call machinery and the list is the caller's.
    for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
        Ref record = Ref::borrow(PyList_GetItem(records, i));
        if (!record) return Error::pending();
        // The match is on the exact type: an instance of a subclass of `message_class` goes to the
        // other records too, which keep their order.
        if (reinterpret_cast<PyObject*>(Py_TYPE(record.get())) != message_class) {
            if (PyList_Append(garbles.get(), record.get()) < 0) return Error::pending();
            continue;
        }
        // Checked before items 1 and 2 are read; item 0 is not needed here.
        if (PyTuple_Size(record.get()) != 3) return type_mismatch(record.get(), message_class);
        Result<ByteView> prefix = bytes_argument(PyTuple_GetItem(record.get(), 1));
        if (!prefix.ok()) return std::move(prefix.error());
        PyObject* message = PyTuple_GetItem(record.get(), 2);
        if (reinterpret_cast<PyObject*>(Py_TYPE(message)) != raw_message) return type_mismatch(message, raw_message);
        // The count of 2 includes the message itself, which stands first as the receiver. The
        // offset flag lets the callee overwrite that first slot for a while, which is fine as
        // `call` is not read again.
        PyObject* call[] = {message, msg_type_tag.get()};
        Ref msg_type = Ref::steal(PyObject_VectorcallMethod(get_name, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!msg_type) return Error::pending();
        if (msg_type.get() == Py_None) {
            counts.add(std::nullopt);
        } else {
            Result<ByteView> value = bytes_argument(msg_type.get());
            if (!value.ok()) return std::move(value.error());
            counts.add(value.value());
        }
        Ref frame = Ref::steal(PyObject_GetAttr(message, frame_name));
        if (!frame) return Error::pending();
        Result<ByteView> frame_bytes = bytes_argument(frame.get());
        if (!frame_bytes.ok()) return std::move(frame_bytes.error());
        // The three totals move together, once every read of the record has succeeded.
        ++messages;
        message_bytes += frame_bytes.value().size();
        prefix_bytes += prefix.value().size();
    }
    // One dict update per distinct value: types D, D, 8, D give two updates, b"D" by 3 and b"8" by
    // 1.
    for (const MsgTypeCounts::Entry& entry : counts.entries()) {
        Ref key = entry.none ? Ref::borrow(Py_None)
                             : created(PyBytes_FromStringAndSize(entry.value.data(),
                                                                 static_cast<Py_ssize_t>(entry.value.size())));
        if (Status status = add_count(msg_types, key.get(), entry.count); !status.ok()) return std::move(status.error());
    }
    // PyTuple_Pack takes its own references, so these Refs still release theirs on return.
    Ref message_count = created(PyLong_FromSize_t(messages));
    Ref message_total = created(PyLong_FromSize_t(message_bytes));
    Ref prefix_total = created(PyLong_FromSize_t(prefix_bytes));
    return created(PyTuple_Pack(4, message_count.get(), message_total.get(), prefix_total.get(), garbles.get()));
}

}  // namespace

PyObject* summary_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return summary_counts_body(args, nargs, kwnames); });
}

}  // namespace kavlo::ext::logs
