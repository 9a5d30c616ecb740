// JSON lines of log records (--json): the string escapes, and one line per message or garble.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;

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
//   {"type":"message","offset":O,"prefix":"...","fields":[...],"malformed":true}   (a field with tag 0)
//   {"type":"message","offset":O,"prefix":"","fields":[...],"repaired":"<why>"}   (read with repair)
//   {"type":"garble","offset":O,"reason":"<name>","data":"..."}
//   {"type":"text","offset":O,"data":"..."}
// `fields` are those of `frame`; `reason` is "unfinished" for a frame cut off by the input's end;
// `repaired` is empty, or why the message was repaired.
void append_message_line(std::string& out, long long offset, ByteView prefix, ByteView frame,
                         std::span<const kavlo::message::RawField> fields, const Selection& selection, bool malformed,
                         std::string_view repaired = {});
void append_garble_line(std::string& out, long long offset, std::string_view reason, ByteView data);
void append_text_line(std::string& out, long long offset, ByteView data);

// Whether a message holds a malformed field: tag 0, a value cut by an SOH the split could not
// place, or a tag that is not a number.
bool has_malformed_field(std::span<const kavlo::message::RawField> fields) noexcept;

}  // namespace kavlo::logs
