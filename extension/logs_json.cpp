// JSON lines of log records for the command line's --json, byte for byte what its Python renderer writes.
//
// A message line is {"type":"message","offset":N,"prefix":S,"fields":[[TAG,S],...]} and a garble
// line {"type":"garble","offset":N,"reason":"NAME","data":S}. Each S is the bytes read as latin-1
// and written as a JSON string in UTF-8 with only the escapes JSON requires: '"' and '\' escaped,
// \b \f \n \r \t short, other bytes below 0x20 as \u00xx (lower-case hex), 0x20-0x7F as they are,
// 0x80-0xFF as their two-byte UTF-8 form. So b"\x01\xe9" is written "\u0001é" (0x5C 0x75 ... 0xC3 0xA9).
// The fields are re-split from the frame by the core's tokenizer with the stream's length tags,
// which cuts exactly the fields the stream's RawMessage holds.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "logs.hpp"

namespace kavlo::ext::logs {

namespace {

using kavlo::message::RawFields;
using kavlo::message::Tokenizer;

OnceSlot name_name_slot;

PyObject* interned(OnceSlot& slot, const char* text) {
    return slot.get([text] { return PyUnicode_InternFromString(text); });
}

// 0: the byte as it is; 1: a short escape (its letter in SHORT); 2: \u00xx; 3: two UTF-8 bytes.
constexpr std::array<std::uint8_t, 256> make_kinds() {
    std::array<std::uint8_t, 256> kinds{};
    for (int b = 0; b < 0x20; ++b) kinds[b] = 2;
    // Must follow the loop above: five of these bytes lie below 0x20 and would otherwise keep kind
    // 2. '\n' (0x0A), for example, is first set to 2 and then to 1.
    for (int b : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) kinds[b] = 1;
    for (int b = 0x80; b < 0x100; ++b) kinds[b] = 3;
    return kinds;
}
constexpr std::array<std::uint8_t, 256> KINDS = make_kinds();

// Called only for bytes of kind 1, so the default case is reached by the quote and the backslash
// alone.
char short_escape(std::uint8_t b) noexcept {
    switch (b) {
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return static_cast<char>(b);  // '"' and '\\' escape as themselves
    }
}

}  // namespace

// Copies stretches of plain bytes in one go and stops only at bytes that need rewriting. Every
// byte value is accepted, and empty input gives a pair of quotes.
void append_string(std::string& out, ByteView bytes) {
    constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p < end) {
        // The run is empty when two rewritten bytes stand side by side, and the append then adds
        // nothing.
        const std::uint8_t* run = p;
        while (p < end && KINDS[*p] == 0) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        // A run that reaches the end leaves no byte to read, so the loop must stop before the
        // dereference below.
        if (p == end) break;
        const std::uint8_t b = *p++;
        switch (KINDS[b]) {
            case 1: out.push_back('\\'); out.push_back(short_escape(b)); break;
            case 2: out.append("\\u00"); out.push_back(HEX[b >> 4]); out.push_back(HEX[b & 15]); break;
            default:
                // Two bits of the value go into the lead byte and six into the next. 0x80 gives
                // 0xC2 0x80, and 0xFF gives 0xC3 0xBF.
                out.push_back(static_cast<char>(0xC0 | (b >> 6)));
                out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    out.push_back('"');
}

// The longest value, the lowest 64-bit one, takes 20 characters with its sign, so the buffer is
// large enough and the error code needs no check. to_chars writes no terminator, hence the append
// up to result.ptr.
void append_integer(std::string& out, long long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_integer(std::string& out, std::uint64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// The value positions in fields are offsets into frame, with value_end exclusive, so fields must
// come from tokenizing this same frame. A field with equal start and end is written as an empty
// string.
void append_message_line(std::string& out, long long offset, ByteView prefix, ByteView frame,
                         std::span<const kavlo::message::RawField> fields, const Selection& selection) {
    out.append("{\"type\":\"message\",\"offset\":");
    append_integer(out, offset);
    out.append(",\"prefix\":");
    append_string(out, prefix);
    out.append(",\"fields\":[");
    bool first = true;
    for (const auto& field : fields) {
        // Skipped fields must not touch first, or a comma could open the list. With tags 8, 35 and
        // 49 and only 35 kept, the list holds one pair and no comma before it.
        if (!selection.keeps(field.tag)) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        // The cast settles which overload is called; a narrower unsigned type would convert
        // equally well to either and be ambiguous.
        append_integer(out, static_cast<std::uint64_t>(field.tag));
        out.push_back(',');
        append_string(out, frame.subspan(field.value_start, field.value_end - field.value_start));
        out.push_back(']');
    }
    out.append("]}\n");
}

// reason is copied between its quotes as it stands, unlike data, so it must contain no character
// that JSON requires to be escaped.
void append_garble_line(std::string& out, long long offset, std::string_view reason, ByteView data) {
    out.append("{\"type\":\"garble\",\"offset\":");
    append_integer(out, offset);
    out.append(",\"reason\":\"");
    out.append(reason);
    out.append("\",\"data\":");
    append_string(out, data);
    out.append("}\n");
}

namespace {

Result<long long> offset_of(PyObject* record) {
    PyObject* offset = PyTuple_GetItem(record, 0);
    if (offset == nullptr) return Error::pending();
    const long long value = PyLong_AsLongLong(offset);
    // -1 is both a valid offset and the error result of PyLong_AsLongLong, so only a pending
    // exception tells them apart. An integer too large for long long ends here as an error.
    if (value == -1 && PyErr_Occurred() != nullptr) return Error::pending();
    return value;
}

// The item is borrowed from the record, so the record must stay alive while the view is in use;
// json_lines_body holds it for that long.
Result<ByteView> bytes_item(PyObject* record, Py_ssize_t index) {
    PyObject* item = PyTuple_GetItem(record, index);
    if (item == nullptr) return Error::pending();
    return bytes_argument(item);
}

// Every step that reports an error comes before the first write, so a refused record adds nothing
// to out.
Status append_message(std::string& out, PyObject* record, const Tokenizer& tokenizer, const Selection& selection) {
    Result<long long> offset = offset_of(record);
    if (!offset.ok()) return std::move(offset.error());
    Result<ByteView> prefix = bytes_item(record, 1);
    if (!prefix.ok()) return std::move(prefix.error());
    PyObject* message = PyTuple_GetItem(record, 2);
    if (message == nullptr) return Error::pending();
    PyObject* raw_message = RAW_MESSAGE.get();
    if (raw_message == nullptr) return Error::pending();
    // The type must be exactly this class; an instance of a subclass is refused as well.
    if (reinterpret_cast<PyObject*>(Py_TYPE(message)) != raw_message) return type_mismatch(message, raw_message);
    PyObject* frame_name = bytes_name();
    if (frame_name == nullptr) return Error::pending();
    // The lookup returns a new reference, and this Ref keeps the frame's bytes alive until the
    // line is written, since both the view and the field offsets refer to them.
    Ref frame_object = Ref::steal(PyObject_GetAttr(message, frame_name));
    if (!frame_object) return Error::pending();
    Result<ByteView> frame = bytes_argument(frame_object.get());
    if (!frame.ok()) return std::move(frame.error());

    const RawFields fields = tokenizer.tokenize_fields(frame.value());
    append_message_line(out, offset.value(), prefix.value(), frame.value(), fields, selection);
    return Done{};
}

Status append_garble(std::string& out, PyObject* record) {
    Result<long long> offset = offset_of(record);
    if (!offset.ok()) return std::move(offset.error());
    Result<ByteView> data = bytes_item(record, 1);
    if (!data.ok()) return std::move(data.error());
    PyObject* reason = PyTuple_GetItem(record, 2);
    if (reason == nullptr) return Error::pending();
    // Stands when the record's third item is None; otherwise the text comes from that item's name
    // attribute.
    std::string_view reason_text = "unfinished";
    // Declared outside the branch because reason_text points into the UTF-8 buffer owned by this
    // string object. Released at the end of the branch, it would leave the view dangling when the
    // line is written.
    Ref name;
    if (reason != Py_None) {
        PyObject* name_attribute = interned(name_name_slot, "name");
        if (name_attribute == nullptr) return Error::pending();
        name = Ref::steal(PyObject_GetAttr(reason, name_attribute));
        if (!name) return Error::pending();
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (text == nullptr) return Error::pending();
        reason_text = std::string_view(text, static_cast<std::size_t>(size));
    }
    append_garble_line(out, offset.value(), reason_text, data.value());
    return Done{};
}

constexpr const char* JSON_LINES_POSITIONAL[] = {"records", "message_class", "extra_length_tags", "selected"};
constexpr CallSignature JSON_LINES{nullptr, "json_lines", JSON_LINES_POSITIONAL, 4, {}};

// Returns a pair: the lines as one bytes object, and the number of garble lines among them. An
// empty list gives empty bytes and 0. The first record that fails ends the call, and the lines
// gathered so far are dropped.
Result<Ref> json_lines_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, JSON_LINES.slot_count()> slots;
    if (!parse_arguments(JSON_LINES, args, nargs, kwnames, slots)) return Error::pending();
    PyObject* records = slots[0];
    PyObject* message_class = slots[1];
    if (!PyList_Check(records)) return type_mismatch(records, reinterpret_cast<PyObject*>(&PyList_Type));
    if (!PyType_Check(message_class)) return type_mismatch(message_class, reinterpret_cast<PyObject*>(&PyType_Type));
    Result<std::vector<std::uint32_t>> extra = tag_list(slots[2]);
    if (!extra.ok()) return note_argument_error("extra_length_tags");
    Selection selection;
    // None leaves the selection as constructed, while a tuple, even an empty one, clears all. The
    // tags are sorted once here, so (35, 8) is held as 8, 35.
    if (slots[3] != Py_None) {
        Result<std::vector<std::uint32_t>> tags = tag_list(slots[3]);
        if (!tags.ok()) return note_argument_error("selected");
        selection.all = false;
        selection.tags = std::move(tags.value());
        std::sort(selection.tags.begin(), selection.tags.end());
    }
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra.value());

    std::string out;
    std::size_t garbles = 0;
    // The list is read by index against its current size: attribute lookups run Python code,
    // which may change it. Each record is held while it is written.
    for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
        Ref record = Ref::borrow(PyList_GetItem(records, i));
        if (!record) return Error::pending();
        // Both writers read items 0 to 2, so the shape is checked once here for either kind.
        if (!PyTuple_Check(record.get()) || PyTuple_Size(record.get()) != 3) {
            return type_mismatch(record.get(), message_class);
        }
        // Exact type decides the kind: every other three-item tuple, a subclass instance of
        // message_class included, goes to append_garble and is counted as a garble.
        const bool message = reinterpret_cast<PyObject*>(Py_TYPE(record.get())) == message_class;
        Status status = message ? append_message(out, record.get(), tokenizer, selection) : append_garble(out, record.get());
        if (!status.ok()) return std::move(status.error());
        garbles += message ? 0 : 1;
    }
    Ref text = created(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    Ref count = created(PyLong_FromSize_t(garbles));
    // PyTuple_Pack takes references of its own, so text and count can release theirs on return.
    return created(PyTuple_Pack(2, text.get(), count.get()));
}

}  // namespace

// Follows the fastcall convention with keywords: args holds nargs positional values, then the
// values whose names are in kwnames.
PyObject* json_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return json_lines_body(args, nargs, kwnames); });
}

}  // namespace kavlo::ext::logs
