// Repeating groups of a message walked by a compact group layout: the entries of the groups a table asks for.
//
// The layout comes as one blob of little-endian 32-bit words, written by kavlo._group_layout from the
// dictionary's layouts (ANY is 0xFFFFFFFF; a string is its length, or ANY, then its bytes padded
// with zeros to a whole word):
//
//   scope_count, then per scope: delimiter, member_count, member_count x (tag, child)
//       child 0 is a plain field, k > 0 the group whose entries are scope k - 1; a child scope
//       always comes before its parent (so the walk's depth is bounded by the layout, never by input)
//   rule_count, then per rule: header, trailer, body (scope numbers), BeginString, ApplVerID, MsgType
//       (strings; BeginString or ApplVerID ANY matches any message, MsgType is always given)
//   explode tag (ANY: no exploded group)
//   nested_count, then per nested group: its count tag, column_count, column_count x (tag, kind letter)
//
// A message's rule is the first of: its BeginString, ApplVerID (1128) value and MsgType; its
// BeginString, any ApplVerID and its MsgType; any BeginString and its MsgType. A message without a
// rule has no groups the table knows.
//
// The walk follows the rules of the Python reference (kavlo._groups): a field goes to the header
// when the header's scope has its tag, else the trailer, else the body. A group's entries run
// while its fields are members of the group; an entry begins at the delimiter, at a tag the entry
// already holds, or (as an entry without its delimiter, counted) at the first member, unless an
// enclosing level also has that tag, which then ends the group. A count field whose value is not a
// number, or is a number other than the entries found, is counted as a mismatch. Nothing is
// repaired: the entries are as found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "kavlo/logs/column_builder.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::columns {

using kavlo::message::RawField;
using kavlo::message::RawMessage;

// Tag -> small number, through a direct table for tags below DENSE_TAGS and a sorted list for the
// rest (a dictionary's custom tags run to the tens of thousands, and a table is built per scope).
// A tag never set gives `absent` (ABSENT unless the table is made with another).
class TagTable {
public:
    static constexpr std::uint32_t DENSE_TAGS = 1u << 13;
    static constexpr std::int32_t ABSENT = -1;

    explicit TagTable(std::int32_t absent = ABSENT) noexcept : absent_(absent) {}
    void set(std::uint32_t tag, std::int32_t value);
    std::int32_t find(std::uint32_t tag) const noexcept {
        if (tag < dense_.size()) return dense_[tag];
        return tag < DENSE_TAGS || large_.empty() ? absent_ : find_large(tag);
    }

    // The direct table, for a loop that keeps it in registers: tags below dense_size() are
    // dense()[tag], the rest find(tag).
    const std::int32_t* dense() const noexcept { return dense_.data(); }
    std::uint32_t dense_size() const noexcept { return static_cast<std::uint32_t>(dense_.size()); }

private:
    std::int32_t find_large(std::uint32_t tag) const noexcept;
    std::vector<std::int32_t> dense_;
    std::vector<std::pair<std::uint32_t, std::int32_t>> large_;  // sorted by tag
    std::int32_t absent_;
};

// One level of a message: a section, or the entries of one group. `members` gives 0 for a plain
// field, k > 0 for a group whose entry scope is k - 1, ABSENT for a tag that is not a member.
struct GroupScope {
    std::uint32_t delimiter = 0;
    TagTable members;
    std::vector<std::uint32_t> tags;  // the members, in the layout's order
    // What the walk needs of a member in one lookup: its child (as `members` gives it) in the low
    // CHILD_BITS, and above them its ordinal among the distinct members (a market-data entry has
    // hundreds), SEARCHED from that one on: an entry marks the members it holds by ordinal, and
    // only the SEARCHED ones are looked for among its tags.
    TagTable slots;
    std::uint32_t ordinals = 0;  // distinct members below SEARCHED
    static constexpr int CHILD_BITS = 20;
    static constexpr std::uint32_t SEARCHED = (1u << (31 - CHILD_BITS)) - 1;
};

struct GroupRule {
    std::int32_t header = 0;
    std::int32_t trailer = 0;
    std::int32_t body = 0;
    // What the walk does with a top-level tag, in one lookup (0 for a tag of no section that the
    // walk need not look at): its member, as GroupScope::members gives it, in the low CHILD_BITS
    // (0 for a plain field); its section (0, 1, 2 for header, trailer, body, taken as the walk takes
    // them, header first) from SECTION_SHIFT; PARENT for a tag the table asks for (the walker's
    // collect_parents), APPL for ApplVerID where the walk takes it on its way (rule_of).
    TagTable top{0};
    static constexpr int SECTION_SHIFT = 24;
    static constexpr std::int32_t CHILD_MASK = (1 << GroupScope::CHILD_BITS) - 1;
    static constexpr std::int32_t APPL = 1 << 29;
    static constexpr std::int32_t PARENT = 1 << 30;

    // The member a top-level tag is: 0 for a plain field or none, k > 0 for the group of scope k - 1.
    std::int32_t member_of(std::uint32_t tag) const noexcept { return top.find(tag) & CHILD_MASK; }
};

// A short text as two words and its size, compared in three: for at most 16 bytes the words hold
// every byte (overlapping: "FIXT.1.1" is one word twice), so equal keys are equal texts. A longer
// text, or none, has a size of its own and no cached rule.
struct ShortKey {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t size = NONE;
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    static constexpr std::uint32_t LONG = 0xFFFFFFFEu;

    static ShortKey of(std::string_view text) noexcept;
    bool cached() const noexcept { return size != LONG; }
    friend bool operator==(const ShortKey&, const ShortKey&) = default;
};

// A group a table takes: its count tag and the entry tags it wants as columns (the exploded
// group's columns are every requested tag; a nested group's are its own).
struct GroupRequest {
    std::uint32_t tag = 0;
    std::vector<std::uint32_t> tags;
    std::vector<Kind> kinds;  // a nested group's column kinds; empty for the exploded group
    TagTable columns;         // entry tag -> column
};

// What one walk found of one requested group: the first occurrence at the top level of a message.
struct GroupFound {
    bool present = false;
    std::int32_t scope = -1;      // the entry scope
    std::uint32_t count_at = 0;   // the count field's index
    std::uint32_t end = 0;        // one past the last field of the last entry
    std::size_t entries = 0;
    // entries x columns: each entry's own first field of each column tag. Only the first entries x
    // columns are this walk's: the vector is kept from walk to walk, never shrunk.
    std::vector<const RawField*> hits;
    // Kept only when the walker is asked to (keep_starts): each entry's first field index, in order.
    std::vector<std::uint32_t> starts;
    bool nested = false;  // a nested group's count field was met inside the entries
};

struct GroupProblems {
    std::uint64_t mismatches = 0;          // counts that are no number, or not the entries found
    std::uint64_t missing_delimiters = 0;  // entries that do not begin with their delimiter
};

class GroupLayouts {
public:
    // The layout of a blob, or nothing when it is malformed.
    static std::optional<GroupLayouts> parse(ByteView blob);

    const std::vector<GroupScope>& scopes() const noexcept { return scopes_; }
    const std::vector<GroupRule>& rules() const noexcept { return rules_; }
    const std::optional<GroupRequest>& exploded() const noexcept { return exploded_; }
    const std::vector<GroupRequest>& nested() const noexcept { return nested_; }

    // The rule of a message, or null when none matches. With `tentative`, a message of a BeginString
    // with rules by ApplVerID may get its rule for no ApplVerID, *tentative set: ApplVerID is then
    // left for the walk to find on its way (the APPL bit of the top tables), and rule_for() with it
    // gives the message's rule. That holds because no group's entries take ApplVerID as a member,
    // so that every ApplVerID field is a top-level one, met by the walk whatever the rule.
    const GroupRule* rule_of(const RawMessage& message, bool* tentative = nullptr);
    // The rule of a message by its BeginString, ApplVerID (none: std::nullopt) and MsgType.
    const GroupRule* rule_for(std::string_view begin, std::optional<std::string_view> appl, std::string_view msg_type);
    // Marks these tags PARENT in every rule's top table.
    void mark_parents(std::span<const std::uint32_t> tags);

private:
    std::vector<GroupScope> scopes_;
    std::vector<GroupRule> rules_;
    // Trees, not hash tables: those would need a newer libstdc++ (GLIBCXX_3.4.29) than the wheel may.
    std::map<std::string, std::int32_t, std::less<>> keys_;  // by key_of() in group_walk.cpp
    std::vector<std::string> appl_begins_;                // BeginStrings with a rule that names an ApplVerID
    std::vector<ShortKey> appl_keys_;                     // the same, as keys
    bool appl_in_groups_ = false;                         // whether a group's entries have ApplVerID as a member
    std::map<std::string, std::int32_t, std::less<>> resolved_;  // what rule_of found per message key
    std::string key_;
    // The last messages' keys (BeginString, ApplVerID or none, MsgType) and their rules.
    struct Recent {
        ShortKey begin, appl, msg_type;
        std::int32_t rule = -1;
    };
    std::vector<Recent> recent_;
    std::size_t next_recent_ = 0;
    // What rule_of found for the last pairs of BeginString and MsgType: the rule itself, the rule
    // for no ApplVerID that the walk may correct, or nothing until ApplVerID is read.
    enum class How : std::uint8_t { FINAL, TENTATIVE, SCAN };
    struct Known {
        ShortKey begin, msg_type;
        std::int32_t rule = -1;
        How how = How::FINAL;
    };
    std::vector<Known> known_;
    std::size_t next_known_ = 0;
    static std::optional<std::string_view> appl_of(const RawMessage& message) noexcept;
    std::optional<GroupRequest> exploded_;
    std::vector<GroupRequest> nested_;
};

// Walks messages by a layout: the requested groups' entries (`found()`: the exploded group first
// when there is one, then the nested groups in their order) and the problems of their counts.
class GroupWalker {
public:
    explicit GroupWalker(GroupLayouts layouts);
    // It points into its own layouts: kept in place (a sink holds it by pointer).
    GroupWalker(const GroupWalker&) = delete;
    GroupWalker& operator=(const GroupWalker&) = delete;

    // Walks one message; false when no rule matched (no group is then present).
    bool walk(const RawMessage& message, GroupProblems& problems);
    // Makes each walk keep the first field of each of `tags` outside the exploded group's entries
    // (the count field itself is outside), in parent_hits(): one field or null per tag, in order.
    // Fields of other groups are outside; entry tags are kept too when they occur outside.
    void collect_parents(std::span<const std::uint32_t> tags);
    const std::vector<const RawField*>& parent_hits() const noexcept { return parent_hits_; }
    // Whether walks keep each found entry's first field index (GroupFound::starts); off for tables.
    void keep_starts(bool keep) noexcept { keep_starts_ = keep; }

    const GroupLayouts& layouts() const noexcept { return layouts_; }
    const std::vector<GroupFound>& found() const noexcept { return found_; }
    // The rule of the message last walked (null when none matched).
    const GroupRule* rule() const noexcept { return rule_; }
    // Whether column `column` of the exploded group is a member of the entries of scope `scope`.
    bool entry_column(std::int32_t scope, std::size_t column) const noexcept {
        return members_[static_cast<std::size_t>(scope)][column] != 0;
    }
    // The same for every column at once: a flag per column, and the columns that are members.
    const std::uint8_t* entry_flags(std::int32_t scope) const noexcept { return members_[static_cast<std::size_t>(scope)].data(); }
    const std::vector<std::uint32_t>& entry_columns(std::int32_t scope) const noexcept {
        return member_columns_[static_cast<std::size_t>(scope)];
    }

private:
    // One walk by `rule`; with `take_appl`, the first ApplVerID field met on the way (or null).
    const RawField* walk_by(const RawMessage& message, const GroupRule& rule, GroupProblems& problems, bool take_appl);
    void clear_found() noexcept;
    void scan_parents(const RawMessage& message, std::uint32_t from, std::uint32_t to) noexcept;

    template <bool FOUND>
    std::uint32_t read_group(const RawMessage& message, std::uint32_t position, std::int32_t scope,
                             GroupFound* found, const GroupRequest* request, GroupProblems* problems);

    GroupLayouts layouts_;
    const GroupRule* rule_ = nullptr;
    std::vector<const GroupRequest*> requests_;
    std::vector<GroupFound> found_;
    std::vector<std::vector<std::uint8_t>> members_;  // per scope, per exploded column
    std::vector<std::vector<std::uint32_t>> member_columns_;  // per scope, its exploded columns in order
    std::vector<std::int32_t> outer_;                 // the enclosing levels of the group being read
    std::vector<std::uint32_t> seen_;                 // the SEARCHED tags of each open entry, level after level
    // Per scope, per member ordinal: the mark of the last entry that held the member. Each entry
    // takes a new mark (64 bits: they never wrap), so an open entry holds exactly the members
    // with its mark, and no entry clears anything.
    std::vector<std::vector<std::uint64_t>> marks_;
    // Per request, per scope, made on its first read: the scope's dense slots, each with the
    // request's column of the tag (or -1) in the high 32 bits.
    std::vector<std::vector<std::vector<std::uint64_t>>> pairs_;
    std::uint64_t last_mark_ = 0;
    bool keep_starts_ = false;
    bool parents_ = false;
    TagTable parent_columns_;  // collected tag -> its index in parent_hits_
    std::vector<const RawField*> parent_hits_;
};

}  // namespace kavlo::columns
