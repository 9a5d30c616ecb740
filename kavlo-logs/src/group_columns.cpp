// The group columns of a batch and the rows of a message by its groups: the exploded entries, the nested lists.
#include "kavlo/logs/group_columns.hpp"

#include <algorithm>

namespace kavlo::columns {

namespace {

// Bits run from the least significant end of each byte: row 10 is byte 1, mask 4. A bit past the
// end grows the vector with zero bytes, so the rows skipped over read as unset.
void set_bit(std::vector<std::uint8_t>& bits, std::size_t row) {
    if (bits.size() <= (row >> 3)) bits.resize((row >> 3) + 1, 0);
    bits[row >> 3] = static_cast<std::uint8_t>(bits[row >> 3] | (1u << (row & 7)));
}

}  // namespace

ListColumn::ListColumn(const std::vector<Kind>& kinds, std::size_t expected_rows) {
    // One offset more than rows: row r spans offsets[r] to offsets[r + 1].
    offsets.reserve(expected_rows + 1);
    children.reserve(kinds.size());
    for (Kind kind : kinds) children.emplace_back(kind, expected_rows);
}

// Appends exactly one row. The validity bitmap stays empty until the first absent group, so a
// column without nulls carries none; from then on each row needs its bit.
void ListColumn::add(const GroupFound& found, const RawMessage& message) {
    if (!found.present) {
        if (validity.empty()) {
            // Every row so far held a list.
            validity.assign((rows >> 3) + 1, 0);
            for (std::size_t row = 0; row < rows; ++row) set_bit(validity, row);
        }
        // Makes room for this row's bit and leaves it zero, which marks the list as null.
        if (validity.size() <= (rows >> 3)) validity.resize((rows >> 3) + 1, 0);
    } else {
        const std::size_t columns = children.size();
        for (std::size_t entry = 0; entry < found.entries; ++entry) {
            for (std::size_t column = 0; column < columns; ++column) {
                // The hits are one flat table, entry by entry: with 3 columns, entry 2's column 1
                // is at index 7. The table may be longer than entries x columns, so its size must
                // not be used as the bound.
                const RawField* hit = found.hits[entry * columns + column];
                if (hit != nullptr) {
                    children[column].add(message.slice(*hit));
                } else {
                    children[column].add_null();
                }
            }
        }
        if (!validity.empty()) set_bit(validity, rows);
    }
    // Closes the row where the next one starts. An absent group added nothing, so its offset
    // repeats the last one. Without children the entry count is added to the last offset, so
    // offsets must not be empty here.
    offsets.push_back(static_cast<std::int32_t>(children.empty() ? offsets.back() + static_cast<std::int32_t>(found.entries)
                                                                 : static_cast<std::int32_t>(children[0].rows())));
    ++rows;
}

// The parents are registered before any walk, and row_hits_ gets the same size as the walker's
// parent hits, which the copy in prepare relies on.
GroupRows::GroupRows(GroupLayouts layouts, std::span<const std::uint32_t> tags) : walker_(std::move(layouts)) {
    walker_.collect_parents(tags);
    row_hits_.resize(tags.size());
}

GroupColumns GroupRows::columns(std::size_t expected_rows) const {
    GroupColumns columns;
    columns.exploded = walker_.layouts().exploded().has_value();
    if (columns.exploded) columns.entry.values.reserve(expected_rows);
    // Lists are made in request order; add_group_columns pairs them with the walker's findings by
    // position.
    for (const GroupRequest& request : walker_.layouts().nested()) columns.lists.emplace_back(request.kinds, expected_rows);
    return columns;
}

// Must run before add_group_columns for the same message, which reads the findings this walk
// leaves in the walker.
void GroupRows::prepare(const RawMessage& message, GroupProblems& problems) {
    walker_.walk(message, problems);
    const std::optional<GroupRequest>& exploded = walker_.layouts().exploded();
    // The walker puts the exploded request first, so its finding is at index 0.
    const GroupFound* found = exploded ? &walker_.found()[0] : nullptr;
    entry_scope_ = -1;
    if (found != nullptr && found->present) {
        entry_scope_ = found->scope;
    } else if (found != nullptr && walker_.rule() != nullptr) {
        // No such group in this message: its layout still says which tags are the entries'.
        const GroupRule& rule = *walker_.rule();
        // The header comes first because a tag in several sections belongs to the header, then the
        // trailer, as in the rule's top table.
        for (std::int32_t section : {rule.header, rule.trailer, rule.body}) {
            const std::int32_t member = walker_.layouts().scopes()[static_cast<std::size_t>(section)].members.find(exploded->tag);
            if (member != TagTable::ABSENT) {
                // A member's value is its child scope's index plus one: 3 means scope 2, and 0 a
                // plain field that opens no group, hence -1.
                entry_scope_ = member > 0 ? member - 1 : -1;
                break;
            }
        }
    }
    // The parent's fields, which the walk kept: every field but the exploded group's entries, and
    // none of the entries' tags.
    const std::vector<const RawField*>& parents = walker_.parent_hits();
    std::copy(parents.begin(), parents.end(), row_hits_.begin());  // one size: no allocation
    if (entry_scope_ >= 0) {
        for (std::uint32_t column : walker_.entry_columns(entry_scope_)) row_hits_[column] = nullptr;
    }
}

void GroupRows::add_group_columns(GroupColumns& columns, const RawMessage& message, std::int64_t entry) const {
    if (columns.exploded) {
        if (entry >= 0) {
            columns.entry.add(entry);
        } else {
            columns.entry.add_null();
        }
    }
    // Nested findings start after the exploded one, if there is one.
    const std::size_t first = columns.exploded ? 1 : 0;
    for (std::size_t list = 0; list < columns.lists.size(); ++list) {
        columns.lists[list].add(walker_.found()[first + list], message);
    }
}

}  // namespace kavlo::columns
