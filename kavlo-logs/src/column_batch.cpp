// One batch of table rows: requested tags matched in one pass over a message's fields, values appended.
#include "kavlo/logs/column_batch.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "kavlo/logs/column_pool.hpp"


namespace kavlo::columns {

// Matches a message's fields to the requested columns, then appends one row per message to a
// batch. TagIndex::match() runs first and leaves its result in hits_ and found_, which has_room()
// and add_message() read until the next match() resets them. has_room() has to be asked before the
// append, since text past the offset limit is dropped. Columns without a value fall behind the row
// count and catch up at their next value or in close(), so equal lengths are certain only after
// close().
TagIndex::TagIndex(std::span<const std::uint32_t> tags) : tags_(tags.begin(), tags.end()) {
    for (std::size_t column = 0; column < tags_.size(); ++column) {
        if (tags_[column] < TABLE_TAGS) {
            if (table_.size() <= tags_[column]) table_.resize(tags_[column] + 1, -1);
            table_[tags_[column]] = static_cast<std::int32_t>(column);
        } else {
            large_.push_back(column);
        }
    }
    hits_.resize(tags_.size());
}

// The returned pointers lead into the fields of `message` and hold only as long as those do.
// Resetting just the slots listed in found_ avoids a sweep over every column.
const std::vector<const RawField*>& TagIndex::match(const RawMessage& message) {
    for (std::uint32_t column : found_) hits_[column] = nullptr;
    found_.clear();
    message_size_ = message.bytes().view().size();
    const std::size_t wanted = hits_.size();
    const std::size_t table_size = table_.size();
    for (const RawField& field : message.fields()) {
        std::int32_t column = -1;
        if (field.tag < table_size) {
            column = table_[field.tag];
        } else if (!large_.empty()) {
            for (std::size_t candidate : large_) {
                if (tags_[candidate] == field.tag) column = static_cast<std::int32_t>(candidate);
            }
        }
        // The first field with a given tag wins. Skipping repeats also keeps a column from
        // entering found_ twice.
        if (column < 0 || hits_[static_cast<std::size_t>(column)] != nullptr) continue;
        hits_[static_cast<std::size_t>(column)] = &field;
        found_.push_back(static_cast<std::uint32_t>(column));
        if (found_.size() == wanted) break;
    }
    return hits_;
}

Batch::Batch(std::span<const Kind> kinds, std::size_t expected_rows, PrefixColumns prefix_columns)
    : prefix_columns_(prefix_columns) {
    columns_.reserve(kinds.size());
    for (Kind kind : kinds) columns_.emplace_back(kind, expected_rows);
    offsets_.values = pooled_vector<std::int64_t>(expected_rows);
    if (prefix_columns_.time) prefix_.times.values = pooled_vector<std::int64_t>(expected_rows);
    if (prefix_columns_.direction) prefix_.directions.reserve(expected_rows);
    if (prefix_columns_.raw) prefix_.raw = ColumnBuilder(Kind::Latin1, expected_rows);
}

// Runs after offsets_.add(), because the bitmap below takes the current row as offsets_.rows - 1.
// A requested prefix column gets its entry with or without a parser, which keeps it aligned with
// the offsets.
void Batch::add_prefix(ByteView prefix, kavlo::logs::PrefixParser* parser) {
    kavlo::logs::PrefixFields fields;
    bool naive = false;
    if (parser != nullptr) {
        fields = parser->parse(prefix, prefix_columns_.direction);
        naive = parser->naive();
        // An empty prefix is no prefix: nothing to miss.
        if (!prefix.empty() && !fields.matched) {
            ++prefix_.unmatched;
        } else if (!prefix.empty() && !fields.time_ns) {
            ++prefix_.bad_times;
        }
    }
    if (prefix_columns_.time) {
        if (fields.time_ns) {
            prefix_.times.add(*fields.time_ns);
        } else {
            prefix_.times.add_null();
        }
    }
    if (prefix_columns_.direction) prefix_.directions.push_back(static_cast<std::uint8_t>(fields.direction));
    if (prefix_columns_.raw) prefix_.raw.add(prefix);
    if (prefix_columns_.naive) {
        const std::size_t row = offsets_.rows - 1;
        // One bit per row, lowest first: row 8 starts a new byte and row 9 sets bit 1 of it.
        if (row % 8 == 0) prefix_.naive.push_back(0);
        if (naive && fields.time_ns) prefix_.naive.back() = static_cast<std::uint8_t>(prefix_.naive.back() | (1u << (row % 8)));
    }
}

void Batch::add_message(std::int64_t offset, ByteView prefix, const RawMessage& message,
                        const std::vector<const RawField*>& hits, kavlo::logs::PrefixParser* parser) {
    offsets_.add(offset);
    add_prefix(prefix, parser);
    // Upper bound for the text in a single column: a Latin-1 byte becomes at most two in UTF-8, so
    // a 300-byte message adds 600.
    text_bound_ += 2 * message.bytes().view().size();
    // This message is row rows() - 1: a column with a value pads to it first (the nulls of the
    // messages that lacked its tag), a column without one is left behind until close().
    const std::size_t row = rows() - 1;
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        if (hits[column] != nullptr) {
            columns_[column].pad_to(row);
            columns_[column].add(message.slice(*hits[column]));
        }
    }
}

// Visits just the columns found, so a row costs by its matches, not by the number of columns. The
// index must still hold the match of this same message.
void Batch::add_message(std::int64_t offset, ByteView prefix, const RawMessage& message, const TagIndex& index,
                        kavlo::logs::PrefixParser* parser) {
    offsets_.add(offset);
    add_prefix(prefix, parser);
    text_bound_ += 2 * message.bytes().view().size();
    const std::size_t row = rows() - 1;
    const std::vector<const RawField*>& hits = index.hits();
    for (std::uint32_t column : index.found()) {
        columns_[column].pad_to(row);
        columns_[column].add(message.slice(*hits[column]));
    }
}

void Batch::close() {
    for (ColumnBuilder& column : columns_) {
        // A column that never got a value gives its buffers back instead of being filled with
        // nulls. One whose values all failed to parse has rows already and is padded.
        if (column.rows() == 0 && rows() != 0 && !column.all_null()) {
            column.end_as_nulls(rows());
        } else {
            column.pad_to(rows());
        }
    }
}

bool Batch::has_room(const TagIndex& index) const noexcept {
    constexpr std::size_t OFFSET_LIMIT = std::numeric_limits<std::int32_t>::max();
    // Passing this bound settles the answer without looking at a column. Failing it proves little,
    // as the bytes may be spread over many columns, so each is then asked for itself.
    if (text_bound_ + 2 * index.message_size() <= OFFSET_LIMIT) return true;
    const std::vector<const RawField*>& hits = index.hits();
    for (std::uint32_t column : index.found()) {
        const RawField* field = hits[column];
        if (!columns_[column].fits(field->value_end - field->value_start)) return false;
    }
    return true;
}

bool Batch::has_room(const RawMessage& message, const std::vector<const RawField*>& hits) const noexcept {
    constexpr std::size_t OFFSET_LIMIT = std::numeric_limits<std::int32_t>::max();
    // Every hit lies in the message's frame: the rows of an exploded group pass here each time.
    if (text_bound_ + 2 * message.bytes().view().size() <= OFFSET_LIMIT) return true;
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        const RawField* field = hits[column];
        if (field != nullptr && !columns_[column].fits(field->value_end - field->value_start)) return false;
    }
    return true;
}

}  // namespace kavlo::columns
