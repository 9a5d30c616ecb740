// The group columns of a batch (the exploded entry's index, nested groups as list<struct>) and the rows of a message.
//
// Exploded: a message gives one row per entry of its first top-level occurrence of the group,
// numbered from 0 in the `entry` column. A requested tag that is a member of the group's entries
// (by the message's layout) comes from the entry, any other from the message outside the group
// (its first occurrence there; the count field itself is outside). A message without entries
// (no group, a count of 0, no layout) gives one row whose entry and entry tags are null, so no
// message is lost.
//
// Nested: each requested group is a list<struct> column of its entry tags (each entry's own first
// field of the tag; fields of groups nested in the entry are not the entry's), null for a message
// without the group, empty for a group without entries. Beside an exploded group, each row of a
// message repeats the message's lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kavlo/logs/column_builder.hpp"
#include "kavlo/logs/group_walk.hpp"

namespace kavlo::columns {

// A list<struct> column in Arrow's layout: validity (empty while every row holds a list), rows + 1
// int32 offsets into the entries, and one child column per entry tag, a value per entry.
struct ListColumn {
    std::vector<std::uint8_t> validity;
    std::vector<std::int32_t> offsets{0};
    std::vector<ColumnBuilder> children;
    std::size_t rows = 0;

    ListColumn(const std::vector<Kind>& kinds, std::size_t expected_rows);
    void add(const GroupFound& found, const RawMessage& message);
    std::size_t entries() const noexcept { return static_cast<std::size_t>(offsets.back()); }
};

// What a batch holds of groups: nothing at all when the table asks for none.
struct GroupColumns {
    bool exploded = false;
    Int64Column entry;
    std::vector<ListColumn> lists;
    GroupProblems problems;

    bool any() const noexcept { return exploded || !lists.empty(); }
};

// The rows of messages by a group layout: the walk, the parent's fields outside the exploded group,
// and each row's fields for the batch's tag columns.
class GroupRows {
public:
    GroupRows(GroupLayouts layouts, std::span<const std::uint32_t> tags);

    // The empty group columns of a new batch.
    GroupColumns columns(std::size_t expected_rows) const;

    // Calls `row(hits, entry)` for each row of `message` (entry: its index, or -1 for none), after
    // counting the walk's problems in `problems`. `hits` is one field (or null) per tag column.
    template <class Row>
    void rows(const RawMessage& message, GroupProblems& problems, Row&& row) {
        prepare(message, problems);
        if (entry_scope_ < 0 || walker_.found()[0].entries == 0) {
            row(row_hits_, std::int64_t{-1});
            return;
        }
        const GroupFound& found = walker_.found()[0];
        const std::size_t count = row_hits_.size();
        const std::vector<std::uint32_t>& entry_columns = walker_.entry_columns(entry_scope_);
        const RawField* const* hits = found.hits.data();
        for (std::size_t entry = 0; entry < found.entries; ++entry) {
            for (std::uint32_t column : entry_columns) row_hits_[column] = hits[entry * count + column];
            row(row_hits_, static_cast<std::int64_t>(entry));
        }
    }

    // The group columns of one row of the message last given to rows().
    void add_group_columns(GroupColumns& columns, const RawMessage& message, std::int64_t entry) const;

private:
    void prepare(const RawMessage& message, GroupProblems& problems);

    GroupWalker walker_;
    std::vector<const RawField*> row_hits_;
    std::int32_t entry_scope_ = -1;  // the exploded group's entry scope in this message's layout
};

}  // namespace kavlo::columns
