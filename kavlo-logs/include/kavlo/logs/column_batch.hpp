// One batch of table rows being filled from RawMessages: the tag lookup and every column's buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kavlo/logs/column_builder.hpp"
#include "kavlo/logs/group_columns.hpp"
#include "kavlo/logs/prefix_formats.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::columns {

using kavlo::message::RawField;
using kavlo::message::RawMessage;

// Where each requested tag's column is, and the fields of one message matched to columns.
class TagIndex {
public:
    explicit TagIndex(std::span<const std::uint32_t> tags);

    // The first field of each requested tag in `message`, or null (valid until the next call).
    const std::vector<const RawField*>& match(const RawMessage& message);
    // What the last match gave: the fields by column, and the columns it found, in field order
    // (so that a message's row costs nothing for the requested tags it lacks).
    const std::vector<const RawField*>& hits() const noexcept { return hits_; }
    const std::vector<std::uint32_t>& found() const noexcept { return found_; }
    std::size_t message_size() const noexcept { return message_size_; }  // the frame's bytes

private:
    // Tags below this are found through a direct table; larger ones by a scan of the few requested.
    static constexpr std::uint32_t TABLE_TAGS = 1u << 14;

    std::vector<std::uint32_t> tags_;
    std::vector<std::int32_t> table_;
    std::vector<std::size_t> large_;
    std::vector<const RawField*> hits_;
    std::vector<std::uint32_t> found_;
    std::size_t message_size_ = 0;
};

// Which prefix columns a batch fills from the parse of each message's prefix.
struct PrefixColumns {
    bool time = true;        // the time, UTC nanoseconds (naive times as if UTC)
    bool direction = false;  // 0 for in, 1 for out (dictionary indices), null when unknown
    bool raw = false;        // the prefix itself, Latin-1 text as UTF-8
    bool naive = false;      // a bitmap of the rows whose time carried no zone of its own
};

// The prefix columns of one batch, and what their parse missed: prefixes (not empty) that did
// not match the format, and matched ones whose time does not exist.
struct PrefixBuffers {
    Int64Column times;
    std::vector<std::uint8_t> directions;  // a Direction per row; indices and validity are made at the end
    ColumnBuilder raw{Kind::Latin1, 0};
    std::vector<std::uint8_t> naive;  // one bit per row, LSB first, when asked for
    std::uint64_t unmatched = 0;
    std::uint64_t bad_times = 0;
};

// The rows of one batch: the offset and prefix columns, one column per requested tag, and
// the garble records counted alongside.
class Batch {
public:
    // `kinds` holds one valid Kind per column; `expected_rows` only sizes the first allocations.
    Batch(std::span<const Kind> kinds, std::size_t expected_rows, PrefixColumns prefix_columns = {});

    // A message at input offset `offset`, behind `prefix`; `hits` is what TagIndex::match gave.
    // `parser` reads the prefix (null: no parse, the prefix columns hold nulls).
    void add_message(std::int64_t offset, ByteView prefix, const RawMessage& message,
                     const std::vector<const RawField*>& hits, kavlo::logs::PrefixParser* parser);
    // The same with what `index` matched last, visiting only the columns it found.
    void add_message(std::int64_t offset, ByteView prefix, const RawMessage& message, const TagIndex& index,
                     kavlo::logs::PrefixParser* parser);
    void add_garble() noexcept { ++garbles_; }
    void add_text() noexcept { ++texts_; }
    // The message just added was repaired (read with repair): counted apart, beside its row.
    void add_repaired() noexcept { ++repaired_; }
    // Ends the rows: each column that missed the last rows' tags takes their nulls. Call before
    // reading columns(); a column holds fewer rows than the batch until then (an absent tag costs
    // nothing per row: its nulls are written in bulk here, or when its next value comes, and a
    // column that took no value in the batch ends all null, with no buffers: all_null()).
    void close();

    // False when one of a message's values (`hits`, fields of `message`) would take a string or binary column of this batch
    // past the 2 GiB that int32 offsets address: the batch must then be closed first.
    bool has_room(const RawMessage& message, const std::vector<const RawField*>& hits) const noexcept;
    bool has_room(const TagIndex& index) const noexcept;  // what `index` matched last
    // The same for the raw prefix column, when the batch has one.
    bool prefix_fits(ByteView prefix) const noexcept { return !prefix_columns_.raw || prefix_.raw.fits(prefix.size()); }

    std::size_t rows() const noexcept { return offsets_.rows; }
    std::uint64_t garbles() const noexcept { return garbles_; }
    std::uint64_t texts() const noexcept { return texts_; }
    std::uint64_t repaired() const noexcept { return repaired_; }
    bool empty() const noexcept { return rows() == 0 && garbles_ == 0 && texts_ == 0; }
    const Int64Column& offsets() const noexcept { return offsets_; }
    const Int64Column& prefix_times() const noexcept { return prefix_.times; }
    const PrefixBuffers& prefix() const noexcept { return prefix_; }
    const PrefixColumns& prefix_columns() const noexcept { return prefix_columns_; }
    const std::vector<ColumnBuilder>& columns() const noexcept { return columns_; }  // complete after close()
    // The same, for the copy-out to take buffers from (ColumnBuilder::take_data, the values moved).
    std::vector<ColumnBuilder>& columns() noexcept { return columns_; }
    Int64Column& offsets() noexcept { return offsets_; }
    PrefixBuffers& prefix() noexcept { return prefix_; }
    // The entry index and nested group columns (group_columns.hpp), a value per row when asked for.
    GroupColumns& groups() noexcept { return groups_; }
    const GroupColumns& groups() const noexcept { return groups_; }

private:
    void add_prefix(ByteView prefix, kavlo::logs::PrefixParser* parser);

    std::vector<ColumnBuilder> columns_;
    Int64Column offsets_;
    PrefixColumns prefix_columns_;
    PrefixBuffers prefix_;
    std::uint64_t garbles_ = 0;
    std::uint64_t texts_ = 0;
    std::uint64_t repaired_ = 0;
    // At least what any string or binary column's data holds: twice (Latin-1 may double as
    // UTF-8) the frame bytes of every row's message, each of whose values lies in its frame. While
    // it stays far below what int32 offsets address, has_room() needs no look at the columns.
    std::size_t text_bound_ = 0;
    GroupColumns groups_;
};

}  // namespace kavlo::columns
