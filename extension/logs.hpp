// The entry points of kavlo._logs, the log reader's native helpers, and what their sources share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::ext::logs {

// Shared by the helpers: kavlo._core's RawMessage class, and the attribute name "bytes" interned.
extern CachedClass RAW_MESSAGE;
PyObject* bytes_name();

// json_lines(records, message_class, extra_length_tags, selected) -> (bytes, garbles)
PyObject* json_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// regular_records(out, items, start, stop, position, message_class, window, window_start) -> end | None
PyObject* regular_records(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// summary_counts(records, message_class, msg_types) -> (messages, message bytes, prefix bytes, garbles)
PyObject* summary_counts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The class kavlo._logs.Reader (logs_reader.cpp), or null with an exception set.
PyObject* reader_class();

// ---- records (logs_records.cpp) -------------------------------------------------------------

// `cls` must be a tuple subclass laid out as a tuple (a NamedTuple), for its instances to be
// made by its allocator, stored in `alloc`, and filled in place.
Status tuple_allocator(PyObject* cls, allocfunc& alloc);
// A fresh instance of the tuple subclass `cls` holding `a`, `b`, `c` (stolen).
Ref record_of(PyObject* cls, allocfunc alloc, Ref a, Ref b, Ref c);
// The ints of a tuple, each in 0 to 4294967295.
Result<std::vector<std::uint32_t>> tag_list(PyObject* sequence);

// ---- MsgType counts ------------------------------------------------------------------------

// How often each MsgType value came, in the order first seen (as Counter.update adds keys), with
// the messages that have none as one more entry. Each value is found by a tree search (a hash
// table would need a newer libstdc++, GLIBCXX_3.4.29, than the wheel may), after a check of the
// entry found last, since runs of one MsgType are common.
class MsgTypeCounts {
public:
    struct Entry {
        std::string value;
        bool none;  // no MsgType field
        std::uint64_t count;
    };

    void add(std::optional<ByteView> value) {
        const std::string_view text =
            value ? std::string_view(reinterpret_cast<const char*>(value->data()), value->size()) : std::string_view();
        if (last_ < entries_.size() && entries_[last_].none != value.has_value() && entries_[last_].value == text) {
            ++entries_[last_].count;
            return;
        }
        std::size_t at;
        if (!value) {
            if (none_ == NOT_SEEN) {
                none_ = entries_.size();
                entries_.push_back(Entry{std::string(), true, 0});
            }
            at = none_;
        } else if (const auto found = index_.find(text); found != index_.end()) {
            at = found->second;
        } else {
            at = entries_.size();
            index_.emplace(std::string(text), at);
            entries_.push_back(Entry{std::string(text), false, 0});
        }
        ++entries_[at].count;
        last_ = at;
    }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    static constexpr std::size_t NOT_SEEN = static_cast<std::size_t>(-1);

    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::size_t none_ = NOT_SEEN;
    std::size_t last_ = 0;
};

// ---- JSON text (logs_json.cpp) --------------------------------------------------------------

// `bytes` read as latin-1, as a JSON string in UTF-8 with only the escapes JSON requires.
void append_string(std::string& out, ByteView bytes);
void append_integer(std::string& out, long long value);
void append_integer(std::string& out, std::uint64_t value);

// The fields a message's JSON line keeps: all, or those whose tag is in `tags` (sorted).
struct Selection {
    bool all = true;
    std::vector<std::uint32_t> tags;
    bool keeps(std::uint32_t tag) const { return all || std::binary_search(tags.begin(), tags.end(), tag); }
};

// The JSON lines of --json, one per record, each ending with a line break:
//   {"type":"message","offset":O,"prefix":"...","fields":[[tag,"value"],...]}
//   {"type":"garble","offset":O,"reason":"<name>","data":"..."}
// `fields` are those of `frame`; `reason` is "unfinished" for a frame cut off by the input's end.
void append_message_line(std::string& out, long long offset, ByteView prefix, ByteView frame,
                         std::span<const kavlo::message::RawField> fields, const Selection& selection);
void append_garble_line(std::string& out, long long offset, std::string_view reason, ByteView data);

}  // namespace kavlo::ext::logs
