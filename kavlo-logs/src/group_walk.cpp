// Repeating groups walked by a group layout: the blob's parser, a message's rule, and the walk itself.
#include "kavlo/logs/group_walk.hpp"

#include <algorithm>
#include <cstring>

namespace kavlo::columns {

namespace {

// All bits set stands for "none": a missing string in text(), no exploded group in parse().
constexpr std::uint32_t ANY = 0xFFFFFFFFu;

// Reads words and strings off a blob; any read past its end makes it fail, once and for good.
class Words {
public:
    explicit Words(ByteView blob) : blob_(blob) {}

    std::uint32_t word() {
        if (at_ + 4 > blob_.size()) {
            failed_ = true;
            return 0;
        }
        // Copied by memcpy since the offset need not be aligned for a 32-bit load; the bytes are
        // taken in the machine's own order.
        std::uint32_t value;
        std::memcpy(&value, blob_.data() + at_, 4);
        at_ += 4;
        return value;
    }

    // A string, or nothing for ANY.
    std::optional<std::string> text() {
        const std::uint32_t size = word();
        if (failed_ || size == ANY) return std::nullopt;
        // Strings are padded to whole words: a size of 5 takes 8 bytes after its length word, but
        // the returned text has 5.
        const std::size_t padded = (static_cast<std::size_t>(size) + 3) & ~std::size_t{3};
        if (at_ + padded > blob_.size()) {
            failed_ = true;
            return std::nullopt;
        }
        std::string value(reinterpret_cast<const char*>(blob_.data() + at_), size);
        at_ += padded;
        return value;
    }

    // A count of items of at least `item_bytes` each that the rest of the blob can hold.
    std::uint32_t count(std::size_t item_bytes) {
        // Checked before the caller loops, so a corrupt count cannot drive more rounds than the
        // blob has bytes for. A failure gives 0, and the caller's loop does not run.
        const std::uint32_t value = word();
        if (static_cast<std::size_t>(value) * item_bytes > blob_.size() - at_) failed_ = true;
        return failed_ ? 0 : value;
    }

    bool failed() const noexcept { return failed_; }
    bool done() const noexcept { return at_ == blob_.size(); }

private:
    ByteView blob_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// The keys of the rules: a BeginString with an ApplVerID value, a BeginString with any, any BeginString.
std::string key_of(char kind, std::string_view begin, std::string_view appl, std::string_view msg_type) {
    // The zero bytes keep the parts apart: "AB" with "C" and "A" with "BC" would otherwise give
    // one key. The leading character separates the three sorts of rule, so a rule for any
    // BeginString cannot meet one for an empty BeginString.
    std::string key;
    key.reserve(begin.size() + appl.size() + msg_type.size() + 3);
    key += kind;
    key += begin;
    key += '\0';
    key += appl;
    key += '\0';
    key += msg_type;
    return key;
}

// Reads the columns of one requested group. The columns table maps a tag to its column and the
// tags vector maps back, so both must be filled in the same order. Nothing is returned for an
// unknown kind, a repeated tag or a blob that ran out.
std::optional<GroupRequest> request_of(Words& words, std::uint32_t tag, bool with_kinds) {
    GroupRequest request;
    request.tag = tag;
    // A column is a tag word, followed by a kind word when kinds are given: 8 or 4 bytes.
    const std::uint32_t columns = words.count(with_kinds ? 8 : 4);
    for (std::uint32_t column = 0; column < columns; ++column) {
        const std::uint32_t entry_tag = words.word();
        if (with_kinds) {
            std::optional<Kind> kind = kind_of(static_cast<std::uint8_t>(words.word()));
            if (!kind) return std::nullopt;
            request.kinds.push_back(*kind);
        }
        if (request.columns.find(entry_tag) != TagTable::ABSENT) return std::nullopt;  // asked twice
        request.columns.set(entry_tag, static_cast<std::int32_t>(column));
        request.tags.push_back(entry_tag);
    }
    if (words.failed()) return std::nullopt;
    return request;
}

bool digits_only(ByteView value, std::uint64_t& number) noexcept {
    // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. An empty or longer
    // value is no number here, even one that is long only through leading zeros.
    if (value.empty() || value.size() > 18) return false;
    number = 0;
    for (std::uint8_t c : value) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

// A view, not a copy: it is good only as long as the bytes it was made from.
std::string_view text_of(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Packs a text of up to 16 bytes into its size and two integers, so that comparing keys replaces
// comparing strings. Longer texts get the size LONG and no content; callers test cached() and then
// fall back to the text itself.
ShortKey ShortKey::of(std::string_view text) noexcept {
    ShortKey key;
    const std::size_t n = text.size();
    const char* p = text.data();
    if (n > 16) {
        key.size = LONG;
        return key;
    }
    key.size = static_cast<std::uint32_t>(n);
    // The two loads overlap below 16 bytes but together cover the whole text: for 10 bytes they
    // take 0 to 7 and 2 to 9. With the size also kept, no two texts share a key.
    if (n >= 8) {
        std::memcpy(&key.first, p, 8);
        std::memcpy(&key.last, p + n - 8, 8);
    } else if (n >= 4) {
        // The same overlap with 4-byte loads: a text of 5 gives bytes 0 to 3 and 1 to 4.
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        key.first = head | (std::uint64_t{tail} << 32);
    } else if (n > 0) {
        // Bytes 0, n / 2 and n - 1 are every byte of a text of 1 to 3.
        key.first = std::uint64_t{static_cast<std::uint8_t>(p[0])} | (std::uint64_t{static_cast<std::uint8_t>(p[n / 2])} << 8) |
                    (std::uint64_t{static_cast<std::uint8_t>(p[n - 1])} << 16);
    }
    return key;
}

// Small tags index a vector directly, with gaps filled by the absent value; larger ones go to a
// vector of pairs sorted by tag. Setting a tag again replaces its value in either place.
void TagTable::set(std::uint32_t tag, std::int32_t value) {
    if (tag < DENSE_TAGS) {
        if (dense_.size() <= tag) dense_.resize(tag + 1, absent_);
        dense_[tag] = value;
        return;
    }
    // The insertion point keeps large_ sorted, which find_large's binary search depends on.
    auto at = std::lower_bound(large_.begin(), large_.end(), tag, [](const auto& kept, std::uint32_t t) { return kept.first < t; });
    if (at != large_.end() && at->first == tag) {
        at->second = value;
        return;
    }
    large_.emplace(at, tag, value);
}

std::int32_t TagTable::find_large(std::uint32_t tag) const noexcept {
    auto at = std::lower_bound(large_.begin(), large_.end(), tag, [](const auto& kept, std::uint32_t t) { return kept.first < t; });
    return at != large_.end() && at->first == tag ? at->second : absent_;
}

// Reads the scopes, the rules, the exploded request and the nested requests, in that order. Later
// parts refer to scopes by index, so the scopes must come first. A malformed blob gives nothing,
// not a partial layout.
std::optional<GroupLayouts> GroupLayouts::parse(ByteView blob) {
    GroupLayouts layouts;
    Words words(blob);
    const std::uint32_t scope_count = words.count(8);
    // A slot packs the child number into CHILD_BITS bits under the ordinal, so a larger number
    // would spill into the ordinal.
    if (scope_count >= (1u << GroupScope::CHILD_BITS)) return std::nullopt;  // more than any dictionary's
    for (std::uint32_t index = 0; index < scope_count && !words.failed(); ++index) {
        GroupScope scope;
        scope.delimiter = words.word();
        const std::uint32_t members = words.count(8);
        std::uint32_t ordinals = 0;
        for (std::uint32_t member = 0; member < members; ++member) {
            const std::uint32_t tag = words.word();
            // The child is a scope's index plus one, or 0 for none. While scope 2 is read, the
            // values 1 and 2 name scopes 0 and 1, and 3 would be the scope itself.
            const std::uint32_t child = words.word();
            // A child scope comes before its parent: no walk can loop or nest deeper than the layout.
            if (child > index) return std::nullopt;
            // A tag listed twice keeps its first ordinal, while its child is replaced by the later
            // one.
            const std::int32_t known = scope.slots.find(tag);
            std::uint32_t ordinal = static_cast<std::uint32_t>(known) >> GroupScope::CHILD_BITS;
            // Ordinals number the distinct tags from 0. Those from SEARCHED on all share that
            // value, and read_group tracks them by a search in seen_ instead of by a mark.
            if (known == TagTable::ABSENT) ordinal = std::min(ordinals++, GroupScope::SEARCHED);
            // This sizes the scope's marks, so each ordinal below SEARCHED is a valid index into
            // them.
            scope.ordinals = std::min(ordinals, GroupScope::SEARCHED);
            scope.members.set(tag, static_cast<std::int32_t>(child));
            scope.slots.set(tag, static_cast<std::int32_t>(child | (ordinal << GroupScope::CHILD_BITS)));
            scope.tags.push_back(tag);
        }
        layouts.scopes_.push_back(std::move(scope));
    }
    // A rule takes at least 24 bytes: three scope indexes and the length words of three strings.
    const std::uint32_t rule_count = words.count(24);
    for (std::uint32_t index = 0; index < rule_count && !words.failed(); ++index) {
        GroupRule rule;
        // Braces fix the order of evaluation from left to right, so the words are read as header,
        // trailer, body.
        const std::uint32_t parts[3] = {words.word(), words.word(), words.word()};
        for (std::uint32_t part : parts) {
            if (part >= scope_count) return std::nullopt;
        }
        rule.header = static_cast<std::int32_t>(parts[0]);
        rule.trailer = static_cast<std::int32_t>(parts[1]);
        rule.body = static_cast<std::int32_t>(parts[2]);
        const std::uint32_t sections[3] = {parts[2], parts[1], parts[0]};  // the header's last: it wins
        for (int order = 0; order < 3; ++order) {
            // The section number sits above the child bits, and walk_by decodes it as 0 header, 1
            // trailer, 2 body; both places must agree.
            const std::int32_t section_kind = 2 - order;  // body, trailer, header
            const GroupScope& scope = layouts.scopes_[sections[order]];
            for (std::uint32_t tag : scope.tags) {
                rule.top.set(tag, scope.members.find(tag) | (section_kind << GroupRule::SECTION_SHIFT));
            }
        }
        std::optional<std::string> begin = words.text();
        std::optional<std::string> appl = words.text();
        std::optional<std::string> msg_type = words.text();
        // The MsgType is required, and an ApplVerID counts only together with a BeginString, since
        // no key form holds it alone.
        if (!msg_type || (appl && !begin)) return std::nullopt;
        std::string key = !begin ? key_of('a', "", "", *msg_type)
                          : appl ? key_of('=', *begin, *appl, *msg_type)
                                 : key_of('*', *begin, "", *msg_type);
        // Collects the BeginStrings for which an ApplVerID can change the rule. For the others
        // rule_of need not look at the ApplVerID at all.
        if (appl && std::find(layouts.appl_begins_.begin(), layouts.appl_begins_.end(), *begin) == layouts.appl_begins_.end()) {
            layouts.appl_begins_.push_back(*begin);
            layouts.appl_keys_.push_back(ShortKey::of(*begin));
        }
        // On a repeated key the first rule stays; emplace does not replace it.
        layouts.keys_.emplace(std::move(key), static_cast<std::int32_t>(layouts.rules_.size()));
        layouts.rules_.push_back(std::move(rule));
    }
    const std::uint32_t exploded = words.word();
    if (exploded != ANY) {
        std::optional<GroupRequest> request = request_of(words, exploded, false);
        if (!request) return std::nullopt;
        layouts.exploded_ = std::move(request);
    }
    const std::uint32_t nested = words.count(8);
    for (std::uint32_t index = 0; index < nested && !words.failed(); ++index) {
        const std::uint32_t tag = words.word();
        std::optional<GroupRequest> request = request_of(words, tag, true);
        if (!request) return std::nullopt;
        layouts.nested_.push_back(std::move(*request));
    }
    // Bytes left over are refused as well as bytes missing: the blob must be used up exactly.
    if (words.failed() || !words.done()) return std::nullopt;
    for (const GroupScope& scope : layouts.scopes_) {
        for (std::uint32_t tag : scope.tags) {
            const std::int32_t child = scope.members.find(tag);
            // 1128 is the tag appl_of searches for, taking the first one anywhere after the first
            // field. walk_by meets only fields outside groups, so once a group can hold 1128 the
            // two could pick different fields, and the shortcut through the walk is left off.
            if (child > 0 && layouts.scopes_[static_cast<std::size_t>(child - 1)].members.find(1128) != TagTable::ABSENT) {
                layouts.appl_in_groups_ = true;
            }
        }
    }
    if (!layouts.appl_in_groups_) {
        // The flag is added to whatever the table holds for 1128, so its section and child bits
        // stay.
        for (GroupRule& rule : layouts.rules_) rule.top.set(1128, rule.top.find(1128) | GroupRule::APPL);
    }
    return layouts;
}

// Adds a flag beside the section and child bits. A tag the rule does not list gets an entry too,
// or walk_by would pass over the field as one nobody asked for.
void GroupLayouts::mark_parents(std::span<const std::uint32_t> tags) {
    for (GroupRule& rule : rules_) {
        for (std::uint32_t tag : tags) rule.top.set(tag, rule.top.find(tag) | GroupRule::PARENT);
    }
}

// Finds the rule by BeginString and MsgType, reading the ApplVerID only where it matters. With
// `tentative` given, it may return the rule for no ApplVerID and set the flag: the caller must
// then watch for 1128 while walking, as walk does. With a null pointer the answer is final.
const GroupRule* GroupLayouts::rule_of(const RawMessage& message, bool* tentative) {
    const kavlo::message::FieldArray& fields = message.fields();
    const RawField* data = fields.begin();
    const std::size_t count = fields.size();
    if (tentative != nullptr) *tentative = false;
    // The core's frames open with 8, 9 and 35.
    if (count < 3 || data[0].tag != 8 || data[2].tag != 35) return nullptr;
    const std::string_view begin = text_of(message.slice(data[0]));
    const std::string_view msg_type = text_of(message.slice(data[2]));
    const ShortKey begin_key = ShortKey::of(begin);
    const ShortKey type_key = ShortKey::of(msg_type);
    // Short keys identify a text only up to 16 bytes, so a longer BeginString or MsgType bypasses
    // the cache.
    const bool cached = begin_key.cached() && type_key.cached();
    if (cached) {
        for (const Known& known : known_) {
            if (known.msg_type == type_key && known.begin == begin_key) {
                // SCAN means that the answer depends on each message's ApplVerID, so only that
                // fact is remembered and the rule is looked up anew.
                if (known.how == How::SCAN) return rule_for(begin, appl_of(message), msg_type);
                if (known.how == How::TENTATIVE && tentative != nullptr) *tentative = true;
                if (known.how == How::TENTATIVE && tentative == nullptr) return rule_for(begin, appl_of(message), msg_type);
                return known.rule < 0 ? nullptr : &rules_[static_cast<std::size_t>(known.rule)];
            }
        }
    }
    bool with_appl = false;
    for (std::size_t i = 0; i < appl_keys_.size(); ++i) {
        with_appl = with_appl || (begin_key.cached() ? appl_keys_[i] == begin_key : appl_begins_[i] == begin);
    }
    How how = How::FINAL;
    const GroupRule* rule = nullptr;
    if (!with_appl) {
        // No rule of this BeginString names an ApplVerID, so the result holds for all messages
        // with this pair and may be cached as FINAL.
        rule = rule_for(begin, std::nullopt, msg_type);
    } else if (!appl_in_groups_ && (rule = rule_for(begin, std::nullopt, msg_type)) != nullptr) {
        how = How::TENTATIVE;  // without a rule for no ApplVerID there is no walk to find it on the way
    } else {
        how = How::SCAN;
    }
    if (cached) {
        // A missing rule is kept as -1, so a type without one is also answered from the cache.
        const Known known{begin_key, type_key, rule == nullptr ? -1 : static_cast<std::int32_t>(rule - rules_.data()), how};
        if (known_.size() < 4) {
            known_.push_back(known);
        } else {
            // With four entries kept, the next one overwrites slots 0, 1, 2, 3 in turn, the oldest
            // first.
            known_[next_known_] = known;
            next_known_ = (next_known_ + 1) % known_.size();
        }
    }
    if (how == How::SCAN || (how == How::TENTATIVE && tentative == nullptr)) return rule_for(begin, appl_of(message), msg_type);
    // The pointer cannot be null here: a TENTATIVE result without one has returned on the line
    // above.
    if (how == How::TENTATIVE) *tentative = true;
    return rule;
}

// Starts at 1 since field 0 is the BeginString. The view points into the message.
std::optional<std::string_view> GroupLayouts::appl_of(const RawMessage& message) noexcept {
    const kavlo::message::FieldArray& fields = message.fields();
    const RawField* data = fields.begin();
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (data[i].tag == 1128) return text_of(message.slice(data[i]));
    }
    return std::nullopt;
}

// Looks in three places, from fast to slow: the last few short keys, the table of resolved names,
// then the layout's own keys. Misses are stored as -1 at both upper levels.
const GroupRule* GroupLayouts::rule_for(std::string_view begin, std::optional<std::string_view> appl, std::string_view msg_type) {
    const ShortKey begin_key = ShortKey::of(begin);
    const ShortKey appl_key = appl ? ShortKey::of(*appl) : ShortKey{};
    const ShortKey type_key = ShortKey::of(msg_type);
    const bool cached = begin_key.cached() && appl_key.cached() && type_key.cached();
    if (cached) {
        for (const Recent& recent : recent_) {
            if (recent.msg_type == type_key && recent.begin == begin_key && recent.appl == appl_key) {
                return recent.rule < 0 ? nullptr : &rules_[static_cast<std::size_t>(recent.rule)];
            }
        }
    }
    // The first character tells an empty ApplVerID from none at all. key_ is a member, so its
    // buffer can be reused from call to call.
    key_.assign(1, appl ? '=' : '-');
    key_ += begin;
    key_ += '\0';
    if (appl) key_ += *appl;
    key_ += '\0';
    key_ += msg_type;
    auto known = resolved_.find(key_);
    std::int32_t rule = -1;
    if (known != resolved_.end()) {
        rule = known->second;
    } else {
        auto tried = keys_.end();
        // The most specific rule wins: BeginString with this ApplVerID, then BeginString with any,
        // then any BeginString. An ApplVerID no rule names thus falls back to the general rule.
        if (appl) tried = keys_.find(key_of('=', begin, *appl, msg_type));
        if (tried == keys_.end()) tried = keys_.find(key_of('*', begin, "", msg_type));
        if (tried == keys_.end()) tried = keys_.find(key_of('a', "", "", msg_type));
        if (tried != keys_.end()) rule = tried->second;
        // The keys come from the input: a log of endless new MsgTypes must not grow this for good.
        if (resolved_.size() >= 4096) resolved_.clear();
        resolved_.emplace(key_, rule);
    }
    if (cached) {
        Recent remembered{begin_key, appl_key, type_key, rule};
        if (recent_.size() < 4) {
            recent_.push_back(remembered);
        } else {
            recent_[next_recent_] = remembered;
            next_recent_ = (next_recent_ + 1) % recent_.size();
        }
    }
    return rule < 0 ? nullptr : &rules_[static_cast<std::size_t>(rule)];
}

// requests_ holds pointers into the layouts_ member, so they are taken from it and not from the
// constructor's argument, which has been moved from. The exploded request goes first; found_ and
// pairs_ run parallel to requests_.
GroupWalker::GroupWalker(GroupLayouts layouts) : layouts_(std::move(layouts)) {
    for (const GroupScope& scope : layouts_.scopes()) marks_.emplace_back(scope.ordinals, 0);
    if (layouts_.exploded()) requests_.push_back(&*layouts_.exploded());
    for (const GroupRequest& request : layouts_.nested()) requests_.push_back(&request);
    found_.resize(requests_.size());
    // Each made in place: copying one (assign's way) would call the allocator with a size the
    // compiler cannot bound, which links a libstdc++ symbol newer than the wheel's policy allows.
    pairs_.clear();
    // One table per request and scope, left empty until read_group first needs it.
    for (std::size_t request = 0; request < requests_.size(); ++request) pairs_.emplace_back(layouts_.scopes().size());
    if (const std::optional<GroupRequest>& exploded = layouts_.exploded()) {
        for (const GroupScope& scope : layouts_.scopes()) {
            std::vector<std::uint8_t> members(exploded->tags.size());
            std::vector<std::uint32_t> columns;
            for (std::size_t column = 0; column < members.size(); ++column) {
                // For each scope, which of the exploded request's columns it has: with three
                // columns of which it has the first and last, the flags are 1, 0, 1 and the column
                // list is 0, 2.
                members[column] = scope.members.find(exploded->tags[column]) != TagTable::ABSENT;
                if (members[column] != 0) columns.push_back(static_cast<std::uint32_t>(column));
            }
            members_.push_back(std::move(members));
            member_columns_.push_back(std::move(columns));
        }
    }
}

// Call before walking. The column table and the PARENT flags must come from the same tags, because
// walk_by uses a flagged tag's column as an index without checking it.
void GroupWalker::collect_parents(std::span<const std::uint32_t> tags) {
    parents_ = true;
    parent_columns_ = TagTable();
    for (std::size_t column = 0; column < tags.size(); ++column) parent_columns_.set(tags[column], static_cast<std::int32_t>(column));
    // If a tag is asked for twice, the later column gets its hits and the earlier one stays null.
    parent_hits_.assign(tags.size(), nullptr);
    layouts_.mark_parents(tags);
}

// The hits are left alone, since read_group nulls each row as it opens an entry. The scope and
// positions also keep old values, so they mean something only while `present` is true.
void GroupWalker::clear_found() noexcept {
    for (GroupFound& found : found_) {
        found.present = false;
        found.entries = 0;
        found.starts.clear();
        found.nested = false;
    }
    std::fill(parent_hits_.begin(), parent_hits_.end(), nullptr);
}

void GroupWalker::scan_parents(const RawMessage& message, std::uint32_t from, std::uint32_t to) noexcept {
    const RawField* data = message.fields().begin();
    const RawField** hits = parent_hits_.data();
    for (std::uint32_t index = from; index < to; ++index) {
        const std::int32_t column = parent_columns_.find(data[index].tag);
        // The first field with a tag wins, also over later ranges of the same message, because a
        // filled hit is kept.
        if (column >= 0 && hits[column] == nullptr) hits[column] = &data[index];
    }
}

// Returns false when the message has no rule; the requested groups are then all absent. Usually
// one pass is enough: a tentative rule is checked against the ApplVerID met on the way, and a
// second pass is made only if that names another rule.
bool GroupWalker::walk(const RawMessage& message, GroupProblems& problems) {
    clear_found();
    bool tentative = false;
    const GroupRule* rule = rule_ = layouts_.rule_of(message, &tentative);
    if (rule == nullptr) {
        // Without a rule no group can be told apart, so the whole message counts as the parent's
        // fields.
        if (parents_) scan_parents(message, 0, static_cast<std::uint32_t>(message.fields().size()));
        return false;
    }
    // Kept apart from the caller's totals until the walk is settled, so that an abandoned first
    // pass adds nothing.
    GroupProblems found_problems;
    const RawField* appl = walk_by(message, *rule, found_problems, tentative);
    if (appl != nullptr) {
        const kavlo::message::FieldArray& fields = message.fields();
        const RawField* data = fields.begin();
        // Fields 0 and 2 exist and are the BeginString and MsgType: rule_of gives no rule
        // otherwise.
        const GroupRule* named = layouts_.rule_for(text_of(message.slice(data[0])), text_of(message.slice(*appl)),
                                                   text_of(message.slice(data[2])));
        if (named != rule) {
            // Walked again by the rule its ApplVerID names: only this walk's findings and problems count.
            clear_found();
            found_problems = GroupProblems{};
            rule_ = named;
            if (named == nullptr) {
                if (parents_) scan_parents(message, 0, static_cast<std::uint32_t>(fields.size()));
                return false;
            }
            // The ApplVerID is already settled, so this pass does not look for it and cannot lead
            // to a third.
            walk_by(message, *named, found_problems, false);
        }
    }
    problems.mismatches += found_problems.mismatches;
    problems.missing_delimiters += found_problems.missing_delimiters;
    return true;
}

// Walks the fields outside groups and hands each group to read_group, which returns the position
// after it. Returns the first ApplVerID field if it was asked for, else null.
const RawField* GroupWalker::walk_by(const RawMessage& message, const GroupRule& rule, GroupProblems& problems, bool take_appl) {
    const kavlo::message::FieldArray& fields = message.fields();
    const RawField* data = fields.begin();
    const auto count = static_cast<std::uint32_t>(fields.size());
    const std::int32_t* tops = rule.top.dense();
    const std::uint32_t top_count = rule.top.dense_size();
    const RawField** parents = parent_hits_.data();
    // The bits the loop must look at: PARENT is set only when parents are collected, APPL taken only when asked.
    const std::int32_t wanted = GroupRule::CHILD_MASK | GroupRule::PARENT | (take_appl ? GroupRule::APPL : 0);
    const RawField* appl = nullptr;
    std::uint32_t position = 0;
    while (position < count) {
        const RawField& field = data[position];
        const std::uint32_t tag = field.tag;
        const std::int32_t top = tag < top_count ? tops[tag] : rule.top.find(tag);
        ++position;
        if ((top & wanted) == 0) continue;  // a plain field the table does not ask for
        if ((top & GroupRule::PARENT) != 0) {
            const RawField*& hit = parents[parent_columns_.find(tag)];
            if (hit == nullptr) hit = &field;
        }
        if ((top & wanted & GroupRule::APPL) != 0 && appl == nullptr) appl = &field;
        // Nonzero means that the field is a group's count: the value is its scope's index plus
        // one.
        const std::int32_t member = top & GroupRule::CHILD_MASK;
        if (member == 0) continue;
        const int kind = (top >> GroupRule::SECTION_SHIFT) & 3;
        const std::int32_t section = kind == 0 ? rule.header : kind == 1 ? rule.trailer : rule.body;
        GroupFound* found = nullptr;
        const GroupRequest* request = nullptr;
        for (std::size_t index = 0; index < requests_.size(); ++index) {
            // A request is filled by one group only. Once it is present, a further count field
            // with that tag no longer matches it, so the first findings are not overwritten.
            if (requests_[index]->tag == tag && !found_[index].present) {
                found = &found_[index];
                request = requests_[index];
                break;
            }
        }
        // The enclosing levels start with the section alone; read_group checks them to see whether
        // a stray field belongs outside the group.
        outer_.assign(1, section);
        if (found != nullptr) {
            found->present = true;
            found->scope = member - 1;
            found->count_at = position - 1;
            // position is already past the count field, as read_group expects. end is the first
            // field the group did not take, so the group's fields are count_at + 1 up to end,
            // exclusive.
            found->end = position = read_group<true>(message, position, member - 1, found, request, &problems);
            // The exploded group's entries are no parent's; the other groups' fields are.
            if (parents_ && !(layouts_.exploded() && found == &found_[0])) scan_parents(message, found->count_at + 1, position);
        } else {
            const std::uint32_t start = position;
            // A group nobody asked for is still read, to find where it ends, but its problems are
            // not counted.
            position = read_group<false>(message, position, member - 1, nullptr, nullptr, nullptr);
            if (parents_) scan_parents(message, start, position);
        }
    }
    return appl;
}

// FOUND: the group is a requested one, whose entries and hits are kept in `found`.
template <bool FOUND>
std::uint32_t GroupWalker::read_group(const RawMessage& message, std::uint32_t position, std::int32_t scope_index,
                                      GroupFound* found, const GroupRequest* request, GroupProblems* problems) {
    const kavlo::message::FieldArray& fields = message.fields();
    const RawField* data = fields.begin();  // read once: each fields[i] would decode the array again
    const auto count = static_cast<std::uint32_t>(fields.size());
    // The scope decides which tags may continue the group. The declared count does not limit the
    // loop; it is only compared with the entries found at the end.
    const GroupScope& scope = layouts_.scopes()[static_cast<std::size_t>(scope_index)];
    const std::uint32_t delimiter = scope.delimiter;
    std::uint64_t declared = 0;
    // The caller has stepped past the count field, so it is at position - 1; position must
    // therefore be at least 1.
    const bool numbered = digits_only(message.slice(data[position - 1]), declared);
    const std::size_t columns = FOUND ? request->tags.size() : 0;
    // The open entry's members: those marked with `mark` by ordinal, and seen_ from seen_from on
    // for SEARCHED ones. No entry is open while entries is 0.
    const std::size_t seen_from = seen_.size();
    // Nested calls cannot disturb these marks: a child scope's index is below its parent's, so no
    // two open levels share a scope.
    std::uint64_t* marks = marks_[static_cast<std::size_t>(scope_index)].data();
    std::uint64_t mark = 0;
    std::size_t entries = 0;
    const RawField** row = nullptr;  // the open entry's hits
    constexpr std::uint32_t CHILD_MASK = (1u << GroupScope::CHILD_BITS) - 1;
    // In locals: the hits' stores could otherwise be taken to change the tables' vectors.
    const std::int32_t* slots = scope.slots.dense();
    const std::uint32_t slot_count = scope.slots.dense_size();
    // A requested group's slot and column of a tag in one load: the column in the high word.
    const std::uint64_t* pairs = nullptr;
    std::uint32_t pair_count = 0;
    if constexpr (FOUND) {
        // The distance from found_'s start is the request's index. The table is built once and
        // reused by later messages.
        std::vector<std::uint64_t>& paired = pairs_[static_cast<std::size_t>(found - found_.data())][static_cast<std::size_t>(scope_index)];
        if (paired.empty()) {
            // At least one element, or a scope without small tags would look unbuilt each time.
            paired.resize(std::max<std::uint32_t>(slot_count, 1));
            for (std::uint32_t tag = 0; tag < slot_count; ++tag) {
                // Both halves pass through an unsigned 32-bit cast, since a negative slot would
                // otherwise extend its sign over the column half. A column of -1 is stored as
                // 0xFFFFFFFF and turns back into -1 when read.
                paired[tag] = static_cast<std::uint32_t>(slots[tag]) |
                              (std::uint64_t{static_cast<std::uint32_t>(request->columns.find(tag))} << 32);
            }
        }
        pairs = paired.data();
        pair_count = slot_count;
    }
    while (position < count) {
        const RawField& field = data[position];
        const std::uint32_t tag = field.tag;
        std::int32_t slot;
        std::int32_t column = -1;
        if constexpr (FOUND) {
            if (tag < pair_count) {
                const std::uint64_t pair = pairs[tag];
                slot = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair));
                column = static_cast<std::int32_t>(static_cast<std::uint32_t>(pair >> 32));
            } else {
                slot = scope.slots.find(tag);
                column = request->columns.find(tag);
            }
        } else {
            slot = tag < slot_count ? slots[tag] : scope.slots.find(tag);
        }
        // A tag the scope does not list ends the group; the field is left for the caller.
        if (slot == TagTable::ABSENT) break;
        const std::uint32_t ordinal = static_cast<std::uint32_t>(slot) >> GroupScope::CHILD_BITS;
        // An ordinal was seen in this entry if it carries the entry's mark. A new mark thus
        // forgets all earlier members at once, with nothing to clear.
        const bool repeated = ordinal != GroupScope::SEARCHED
                                  ? marks[ordinal] == mark
                                  : std::find(seen_.begin() + static_cast<std::ptrdiff_t>(seen_from), seen_.end(), tag) != seen_.end();
        // An entry opens at the first field, at the delimiter, or at a tag the open entry already
        // has. With delimiter 448, the tags 448, 447, 448, 447 make two entries.
        if (entries == 0 || tag == delimiter || repeated) {
            if (tag != delimiter) {
                // A field that cannot continue the entry: the enclosing level's when one has its
                // tag, else the start of an entry without its delimiter.
                bool outer = false;
                for (std::int32_t level : outer_) {
                    if (layouts_.scopes()[static_cast<std::size_t>(level)].members.find(tag) != TagTable::ABSENT) {
                        outer = true;
                        break;
                    }
                }
                // Without this, a tag shared with an enclosing level would open a false entry here
                // and be lost to that level.
                if (outer) break;
                if (problems != nullptr) ++problems->missing_delimiters;
            }
            ++entries;
            seen_.resize(seen_from);
            // Marks come from one counter for all scopes and messages, so an old mark left in the
            // table does not match a new entry.
            mark = ++last_mark_;
            if constexpr (FOUND) {
                // The hits grow only: a walk uses the first entries x columns, each row nulled here.
                if (const std::size_t used = entries * columns; found->hits.size() < used) {
                    // At least doubling keeps the number of reallocations small. It can move the
                    // hits, so row is computed only afterwards.
                    found->hits.resize(std::max(used, 2 * found->hits.size()));
                }
                row = found->hits.data() + (entries - 1) * columns;
                std::fill_n(row, columns, nullptr);
                if (keep_starts_) found->starts.push_back(position);
            }
        }
        if (ordinal != GroupScope::SEARCHED) {
            marks[ordinal] = mark;
        } else {
            seen_.push_back(tag);
        }
        if constexpr (FOUND) {
            // A row exists here, since the first field opened an entry. The first field with a tag
            // in the entry wins.
            if (column >= 0 && row[column] == nullptr) row[column] = &field;
        }
        ++position;
        if (const std::uint32_t child = static_cast<std::uint32_t>(slot) & CHILD_MASK; child != 0) {
            if constexpr (FOUND) found->nested = true;
            // While the child is read, this scope counts as an enclosing level, so a field the
            // child cannot take may come back to it. The push and pop must stay paired around the
            // call.
            outer_.push_back(scope_index);
            // Nested entries are not kept, but their problems count towards the requested group's
            // when problems are being counted.
            position = read_group<false>(message, position, static_cast<std::int32_t>(child - 1), nullptr, nullptr, problems);
            outer_.pop_back();
        }
    }
    // Drops this level's tags, so the caller's own part of seen_ is again the end of the vector.
    seen_.resize(seen_from);
    if constexpr (FOUND) found->entries = entries;
    // One mismatch per group, however far off: 3 declared and 1 found counts once, as does a count
    // that is no number.
    if (problems != nullptr && (!numbered || declared != entries)) ++problems->mismatches;
    return position;
}

}  // namespace kavlo::columns
