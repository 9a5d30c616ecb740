// Records of the reader's regular stretches: between two messages of a chunk, every garble a line break and a prefix.
//
// The Python scanner (kavlo/_log_scan.py, LogScanner._regular) is the reference; this gives the
// same records or declines. A stretch follows a message and ends with one; it qualifies when no
// two garbles stand in a row and every garble is "\n" + prefix (or "\r\n" + prefix in every one
// of them), the prefix holding no line break, not starting with "8=FIX", at most MAX_PREFIX bytes.
// `IN \n` `8=FIX...` -> no: the break must come first. `\r\n12:00 : ` `8=FIX...` -> prefix
// b"12:00 : " at the message's offset. A message with no garble in front gets the prefix b"".
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "log_engine.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

namespace {

CachedClass GARBLE_CLASS{"kavlo._core", "Garble"};

// The line break in front of a prefix: 1 ("\n"), 2 ("\r\n"), or 0 when the garble is not one.
std::size_t break_width(ByteView piece) noexcept {
    const void* last = nullptr;
    for (std::size_t i = piece.size(); i-- > 0;) {
        if (piece[i] == '\n') {
            last = &piece[i];
            break;
        }
    }
    if (last == nullptr) return 0;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(last) - piece.data());
    if (at == 0) return 1;
    if (at == 1 && piece[0] == '\r') return 2;
    return 0;
}

// The length of the frame at the start of `input` read from its BodyLength, or 0 when `input` does
// not hold one whole frame of the shape every message has: "8=" BeginString SOH "9=" digits SOH,
// then that many bytes, then "10=" three digits SOH. A message the stream handed out starts at
// its input offset, so this gives its length without a copy of its bytes.
std::size_t frame_length(ByteView input) noexcept {
    const std::uint8_t* d = input.data();
    const std::size_t n = input.size();
    if (n < 2 || d[0] != '8' || d[1] != '=') return 0;
    std::size_t i = 2;
    while (i < n && i < 40 && d[i] != 1) ++i;
    if (i + 3 >= n || d[i] != 1 || d[i + 1] != '9' || d[i + 2] != '=') return 0;
    std::size_t j = i + 3;
    std::uint64_t body = 0;
    while (j < n && j < i + 13 && d[j] >= '0' && d[j] <= '9') body = body * 10 + (d[j++] - '0');
    if (j == i + 3 || j >= n || d[j] != 1) return 0;
    const std::uint64_t end = j + 1 + body + 7;
    if (end > n) return 0;
    const std::uint8_t* trailer = d + end - 7;
    if (std::memcmp(trailer, "10=", 3) != 0 || trailer[6] != 1) return 0;
    for (int k = 3; k < 6; ++k) {
        if (trailer[k] < '0' || trailer[k] > '9') return 0;
    }
    return static_cast<std::size_t>(end);
}

constexpr const char* REGULAR_POSITIONAL[] = {"out",           "items",  "start",       "stop", "position",
                                             "message_class", "window", "window_start"};
constexpr CallSignature REGULAR{nullptr, "regular_records", REGULAR_POSITIONAL, 8, {}};

// A buffer view of an object, released with it.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    // As Ref does: a thread unwinding at interpreter exit holds no lock, so it leaves the buffer.
    ~BufferView() {
        if (held_ && Py_IsInitialized()) PyBuffer_Release(&buffer_);
    }
    bool take(PyObject* object) {
        held_ = PyObject_GetBuffer(object, &buffer_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    ByteView view() const noexcept {
        return {static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    }

private:
    Py_buffer buffer_{};
    bool held_ = false;
};

Result<Ref> regular_records_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, REGULAR.slot_count()> slots;
    if (!parse_arguments(REGULAR, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* out = slots[0];
    if (!PyList_Check(out)) return type_mismatch(out, reinterpret_cast<PyObject*>(&PyList_Type));
    PyObject* items = slots[1];
    if (!PyList_Check(items)) return type_mismatch(items, reinterpret_cast<PyObject*>(&PyList_Type));
    const Py_ssize_t start = PyLong_AsSsize_t(slots[2]);
    if (start == -1 && PyErr_Occurred() != nullptr) return note_argument_error("start");
    const Py_ssize_t stop = PyLong_AsSsize_t(slots[3]);
    if (stop == -1 && PyErr_Occurred() != nullptr) return note_argument_error("stop");
    if (!PyLong_Check(slots[4])) return type_mismatch(slots[4], reinterpret_cast<PyObject*>(&PyLong_Type));
    PyObject* message_class = slots[5];
    // The input from `window_start` on, which the items were cut from (held, so it cannot change).
    BufferView window;
    if (!window.take(slots[6])) return note_argument_error("window");
    const long long window_start = PyLong_AsLongLong(slots[7]);
    if (window_start == -1 && PyErr_Occurred() != nullptr) return note_argument_error("window_start");
    long long position = PyLong_AsLongLong(slots[4]);
    if (position == -1 && PyErr_Occurred() != nullptr) {
        // Offsets past 2**63 do not occur in practice; they take the slow path.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Error::pending();
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    allocfunc alloc = nullptr;
    if (Status status = tuple_allocator(message_class, alloc); !status.ok()) return std::move(status.error());
    PyObject* raw_message = RAW_MESSAGE.get();
    PyObject* garble = GARBLE_CLASS.get();
    PyObject* frame_name = bytes_name();
    if (raw_message == nullptr || garble == nullptr || frame_name == nullptr) return Error::pending();

    // The items, held, with their bytes: a stream's items run no Python code when read.
    const Py_ssize_t size = PyList_Size(items);
    if (start < 0 || stop > size || start >= stop) {
        PyErr_SetString(PyExc_ValueError, "the stretch must be a non-empty part of the items");
        return Error::pending();
    }
    struct Item {
        Ref object;
        Ref bytes;
        ByteView view;  // of a garble
        std::size_t size;
        bool message;
    };
    long long length = 0;  // of the items so far
    std::vector<Item> stretch;
    stretch.reserve(static_cast<std::size_t>(stop - start));
    std::size_t width = 0;  // of the first garble's line break
    bool previous_garble = false;
    for (Py_ssize_t i = start; i < stop; ++i) {
        Ref object = Ref::borrow(PyList_GetItem(items, i));
        if (!object) return Error::pending();
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object.get()));
        const bool message = type == raw_message;
        if (!message && type != garble) {
            PyObject* expected[] = {raw_message, garble};
            return type_mismatch(object.get(), expected);
        }
        if (!message && previous_garble) return Ref::borrow(Py_None);  // two garbles in a row may join
        previous_garble = !message;
        if (message) {
            // Its length from the input where possible; its bytes otherwise.
            const long long at = position + length - window_start;
            const ByteView input = window.view();
            if (at >= 0 && static_cast<std::size_t>(at) < input.size()) {
                const std::size_t frame = frame_length(input.subspan(static_cast<std::size_t>(at)));
                if (frame != 0) {
                    stretch.push_back(Item{std::move(object), Ref(), ByteView{}, frame, true});
                    length += static_cast<long long>(frame);
                    continue;
                }
            }
        }
        Ref bytes = Ref::steal(PyObject_GetAttr(object.get(), frame_name));
        if (!bytes) return Error::pending();
        Result<ByteView> view = bytes_argument(bytes.get());
        if (!view.ok()) return std::move(view.error());
        length += static_cast<long long>(view.value().size());
        if (!message) {
            const std::size_t w = break_width(view.value());
            if (width == 0) width = w;
            if (w == 0 || w != width) return Ref::borrow(Py_None);
            const ByteView prefix = view.value().subspan(w);
            if (begins_frame(prefix) || prefix.size() > MAX_PREFIX) return Ref::borrow(Py_None);
        }
        stretch.push_back(Item{std::move(object), std::move(bytes), view.value(), view.value().size(), message});
    }
    if (!stretch.back().message) return Ref::borrow(Py_None);  // a garble at the end may join what follows

    // Every check has passed: from here on, records only go to `out`.
    ByteView prefix{};
    for (const Item& item : stretch) {
        if (item.message) {
            Ref offset = created(PyLong_FromLongLong(position));
            Ref prefix_bytes = bytes_from(prefix);
            Ref record = record_of(message_class, alloc, std::move(offset), std::move(prefix_bytes),
                                   Ref::borrow(item.object.get()));
            if (PyList_Append(out, record.get()) < 0) return Error::pending();
            prefix = ByteView{};
        } else {
            prefix = item.view.subspan(width);
        }
        position += static_cast<long long>(item.size);
    }
    return created(PyLong_FromLongLong(position));
}

}  // namespace

PyObject* regular_records(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return regular_records_body(args, nargs, kwnames); });
}

}  // namespace kavlo::ext::logs
