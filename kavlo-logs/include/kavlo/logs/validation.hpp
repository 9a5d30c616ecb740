// Validation of split messages against compiled FIX dictionaries: required fields, tags the message
// type does not define, repeating groups, enumerations, value formats and header/body/trailer order.
//
// A dictionary arrives compiled (kavlo/_validation.py writes it): one flat block of little-endian
// 32-bit words, then a string area,
//
//   magic "KVD1", fields, enums, scopes, members, required, messages, string bytes, header, trailer
//   fields    [tag, type, first enum, enum count]        sorted by tag
//   enums     [string offset, length]                    each field's sorted bytewise
//   scopes    [delimiter, first member, member count, first required, required count]
//   members   [tag, inner scope or NONE]                 each scope's sorted by tag
//   required  [tag]
//   messages  [string offset, length, body scope]        sorted bytewise by MsgType
//
// A scope is what one level of a message may hold: a header, a body, a trailer or the entries of
// one repeating group (whose delimiter opens each entry). A unit is one such dictionary with the
// header and trailer its messages travel with; the router picks a message's unit from its
// BeginString, MsgType and ApplVerID (1128), or one unit for every message:
//
//   magic "KVR1", mode, single unit, session unit, default unit, versions, ApplVerIDs, string bytes
//   versions  [string offset, length, unit]              BeginString values
//   ApplVerIDs [string offset, length, unit]
//
// Units may be loaded lazily: routing says which one it needs when that one is missing.
// At load each unit builds what the walk reads instead of searching: a slot a tag (field, framing,
// flags, format), two bits a tag of each body (member, required), a member bit map of each scope,
// and the number of distinct required tags of each scope, which the walk's counts are compared with.
// The walk, its problems and the order in which they come are those of tests/validation_reference.py.
// Before it, a screening pass over the same tables says whether the message is clean (the common
// case: every tag a member of its section, in order, once, values of their formats, groups one
// level deep with their counts, delimiters and required fields). It only decides, reporting
// nothing, so the full walk stays the one source of problems and runs for whatever it doubts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::validation {

using kavlo::message::ByteView;
using kavlo::message::RawField;

inline constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// What a field's type checks (the compiled "type" word; MULTIPLE is a flag beside the format).
enum class Format : std::uint32_t { any = 0, integer, unsigned_integer, decimal, boolean, character, utc_timestamp, date, month_year };
inline constexpr std::uint32_t MULTIPLE = 0x100;  // enumerated values separated by spaces
inline constexpr std::uint32_t FORMAT_MASK = 0xFF;

enum class ProblemKind : std::uint8_t {
    unknown_version,       // BeginString names no dictionary
    unknown_msg_type,      // the dictionary lacks the MsgType
    required_missing,      // in `section`, or in entry `entry` of group `group`
    tag_not_defined,       // not a field of this message type (or of the dictionary)
    user_defined_tag,      // the same, for a tag in 5000-9999 or 20000-39999
    group_count,           // `declared` entries counted, `found` present
    group_delimiter,       // entry `entry` of `group` begins with `tag`
    value_not_enumerated,  // not one of the field's values
    bad_value,             // its type cannot hold the value
    empty_value,           // no value at all
    out_of_section,        // a field of `section` after `found` (a later section) began
    repeated_tag,          // a second field with this tag at a section's level (not in a group)
};

enum Section : std::uint8_t { HEADER = 0, BODY = 1, TRAILER = 2 };

struct Problem {
    ProblemKind kind;
    std::uint8_t section;
    std::uint32_t tag;
    std::uint32_t position;  // index of the field in the message, NONE for a missing one
    std::uint32_t group;     // the count tag of the group it is in, 0 at a section's level
    std::uint32_t entry;     // 1-based entry of that group, 0 at a section's level
    std::uint32_t declared;
    std::uint32_t found;
    std::uint32_t unit = NONE;  // the unit that validated the message
};

struct FieldInfo {
    std::uint32_t tag, type, enum_first, enum_count;
};
struct Scope {
    std::uint32_t delimiter, member_first, member_count, required_first, required_count;
};
struct Member {
    std::uint32_t tag, inner;
};
struct MessageInfo {
    std::uint32_t offset, length, scope;
};

class Dictionary {
public:
    // Moved, never copied (its tables are large).
    Dictionary() = default;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    Dictionary(Dictionary&&) noexcept = default;
    Dictionary& operator=(Dictionary&&) noexcept = default;

    // The compiled block's dictionary, or nullopt (with `error` saying why) when it is inconsistent.
    static std::optional<Dictionary> parse(ByteView block, std::string& error);

    // What the walk needs of a tag below the dense limit, in one load: its field, its framing bits,
    // whether it opens a group somewhere, whether the header or trailer requires it, its format.
    struct Slot {
        std::uint32_t field;    // index in fields_, NONE for a tag the dictionary lacks
        std::uint8_t framing;   // bit 1: a header member, bit 2: a trailer member
        std::uint8_t flags;     // OPENS_GROUP, REQUIRED_HEADER, REQUIRED_TRAILER, ENUMERATED
        std::uint8_t format;    // the Format, 0 for any value
        std::uint8_t multiple;  // 1 when enumerated values are separated by spaces
    };
    static constexpr std::uint8_t OPENS_GROUP = 1, REQUIRED_HEADER = 2, REQUIRED_TRAILER = 4, ENUMERATED = 8;

    const FieldInfo* field(std::uint32_t tag) const noexcept {
        if (tag < slots_.size()) {
            const std::uint32_t index = slots_[tag].field;
            return index == NONE ? nullptr : &fields_[index];
        }
        return field_searched(tag);
    }
    const Slot* slots() const noexcept { return slots_.data(); }
    const FieldInfo& field_at(std::uint32_t index) const noexcept { return fields_[index]; }
    // Whether the header (bit 1) or the trailer (bit 2) may hold the tag, when that is cheap to
    // say: 0 means neither, any other value means look the tag up in both.
    std::uint8_t framing(std::uint32_t tag) const noexcept { return tag < slots_.size() ? slots_[tag].framing : 3; }
    const Member* member(std::uint32_t scope, std::uint32_t tag) const noexcept;
    // A message body's two bits of a tag under the bodies' table limit: bit 0 when the body holds
    // it, bit 1 when the body requires it. Two bits a tag, 32 tags a word.
    std::uint32_t body_bits(std::uint32_t scope, std::uint32_t tag) const noexcept {
        const std::uint64_t* bits = body_bits_.data() + std::size_t{body_map_[scope]};
        return static_cast<std::uint32_t>(bits[tag / 32] >> (2 * (tag % 32))) & 3;
    }
    // The words of a message body's two bits a tag (see body_bits), for a walk that keeps them in a register.
    const std::uint64_t* body_words(std::uint32_t scope) const noexcept { return body_bits_.data() + std::size_t{body_map_[scope]}; }
    std::uint32_t body_limit() const noexcept { return body_limit_; }
    // Whether the scope holds the tag: one bit of the scope's map for tags under its limit (its
    // largest member's, up to the dense limit), else the search.
    bool has_member(std::uint32_t scope, std::uint32_t tag) const noexcept {
        const ScopeBits& b = scope_bits_[scope];
        if (tag < b.limit) return ((member_bits_[b.offset + tag / 64] >> (tag % 64)) & 1) != 0;
        return b.searched != 0 && member(scope, tag) != nullptr;
    }
    // The group the tag opens in the scope (a member of it), or NONE.
    std::uint32_t inner_of(std::uint32_t scope, std::uint32_t tag) const noexcept {
        if (tag < slots_.size() && (slots_[tag].flags & OPENS_GROUP) == 0 && slots_[tag].field != NONE) return NONE;
        const Member* m = member(scope, tag);
        return m != nullptr ? m->inner : NONE;
    }
    // Whether a message body's scope holds the tag: a bit test for tags under the bodies' table
    // limit, else the search.
    bool in_body(std::uint32_t scope, std::uint32_t tag) const noexcept {
        if (tag < body_limit_) return (body_bits(scope, tag) & 1) != 0;
        return member(scope, tag) != nullptr;
    }
    bool dense(std::uint32_t tag) const noexcept { return tag < slots_.size(); }
    std::size_t dense_limit() const noexcept { return slots_.size(); }
    // Whether some scope has the field open a group (so its scope's member must be looked up).
    bool opens_group(const FieldInfo& field) const noexcept { return opens_group_[index_of(&field)] != 0; }
    // The distinct required tags of a scope (its required list may name one twice).
    std::uint32_t distinct_required(std::uint32_t scope) const noexcept { return distinct_required_[scope]; }
    // Whether a single-byte value is one of the field's values (index in fields_).
    bool byte_enumerated(std::uint32_t index, std::uint8_t c) const noexcept {
        const std::uint32_t map = byte_map_[index];
        return map != NONE && ((byte_values_[map + c / 64] >> (c % 64)) & 1) != 0;
    }
    std::uint32_t body(ByteView msg_type) const noexcept;  // its scope, or NONE
    bool enumerated(const FieldInfo& field, ByteView value) const noexcept;
    std::span<const std::uint32_t> required(std::uint32_t scope) const noexcept {
        const Scope& s = scopes_[scope];
        return {required_.data() + s.required_first, s.required_count};
    }
    const Scope& scope(std::uint32_t index) const noexcept { return scopes_[index]; }
    std::size_t field_count() const noexcept { return fields_.size(); }
    std::size_t index_of(const FieldInfo* field) const noexcept { return static_cast<std::size_t>(field - fields_.data()); }
    std::uint32_t header() const noexcept { return header_; }
    std::uint32_t trailer() const noexcept { return trailer_; }

private:
    // Tags below this are looked up in dense tables (a field index and the framing bits by tag).
    static constexpr std::uint32_t DENSE_LIMIT = 1u << 16;
    const FieldInfo* field_searched(std::uint32_t tag) const noexcept;
    void index();
    ByteView text(std::uint32_t offset, std::uint32_t length) const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(strings_.data()) + offset, length};
    }
    std::vector<FieldInfo> fields_;
    std::vector<std::uint32_t> enums_;  // offset, length pairs
    std::vector<Scope> scopes_;
    std::vector<Member> members_;
    std::vector<std::uint32_t> required_;
    std::vector<MessageInfo> messages_;
    std::string strings_;
    std::uint32_t header_ = 0, trailer_ = 0;
    std::vector<Slot> slots_;
    struct ScopeBits {
        std::uint32_t offset, limit, searched;  // searched: some member lies at or over the limit
    };
    std::vector<ScopeBits> scope_bits_;     // by scope, into member_bits_
    std::vector<std::uint64_t> member_bits_;
    std::vector<std::uint32_t> distinct_required_;  // by scope
    // For each field with values, the offset of a 256-bit map of its one-byte values in
    // byte_values_ (most FIX enumerations are single characters), NONE for a field without.
    std::vector<std::uint32_t> byte_map_;
    // The body scope of each MsgType of at most two bytes: [0] for none, [1 + c] for one byte c,
    // [257 + 256 * c + d] for two (a quarter of a megabyte a dictionary).
    std::vector<std::uint32_t> short_types_;
    // Two bits (member, required) of each message body's tags under body_limit_, at
    // body_map_[scope] in body_bits_.
    std::vector<std::uint8_t> opens_group_;
    std::uint32_t body_limit_ = 0;
    std::vector<std::uint32_t> body_map_;
    std::vector<std::uint64_t> body_bits_;
    std::vector<std::uint64_t> byte_values_;
};

// Whether the value has the format (the Format of a type word).
bool holds(std::uint32_t format, ByteView value) noexcept;

// What a walk reuses from message to message, so that validating allocates nothing once warm.
struct Scratch {
    // By field index: the walk's generation and the section of a field met at a section's level
    // (generation << 2 | section), so that a required field is found without a search.
    std::vector<std::uint32_t> marks;
    std::uint32_t generation = 0;
    std::vector<std::uint32_t> entries;    // the tags of the group entries being walked, innermost last
    std::vector<std::uint32_t> outer;      // the scopes enclosing the group being walked
    // Messages since the screening last settled one. Past SCREEN_TRIES in a row (a log whose
    // messages all have some problem) it is tried once in SCREEN_EVERY, so that such a log pays
    // little for it; the first message it settles again resets the count.
    std::uint32_t misses = 0;
    static constexpr std::uint32_t SCREEN_TRIES = 8, SCREEN_EVERY = 64;
};

struct Route {
    enum Kind : std::uint8_t { unit, need, unknown } kind;
    std::uint32_t index;  // the unit, or the one to load first
};

class Validator {
public:
    // The router's block; false (with `error`) when inconsistent.
    bool set_router(ByteView block, std::string& error);
    // Loads unit `index`; false (with `error`) when the block is inconsistent.
    bool load(std::uint32_t index, ByteView block, std::string& error);

    Route route(ByteView frame, std::span<const RawField> fields) const;
    // Whether the message's routed unit (loaded) is sure to find no problem in it: the screening
    // that validate() and check() run before the full walk, which they skip when it says so. It
    // answers false for anything it does not settle (a nested group, a tag past the dense tables,
    // a repeated tag, ...), also for a message that has no problem; never true for one that has.
    bool screened_clean(ByteView frame, std::span<const RawField> fields) const;
    // Appends the problems of one message, by unit `unit` (loaded), in the reference's order.
    void validate(std::uint32_t unit, ByteView frame, std::span<const RawField> fields, std::vector<Problem>& out) const;
    // Routes and validates; `need` is the unit to load first (then nothing was appended), else NONE.
    void check(ByteView frame, std::span<const RawField> fields, std::vector<Problem>& out, std::uint32_t& need) const;

private:
    struct Key {
        std::uint32_t offset, length, unit;
    };
    std::uint32_t find(const std::vector<Key>& keys, ByteView value) const noexcept;
    Route route(ByteView frame, std::span<const RawField> fields, std::uint32_t msg_type_at) const;
    // validate() with the position of the first MsgType field (NONE for none) already found.
    void walk(std::uint32_t unit, ByteView frame, std::span<const RawField> fields, std::uint32_t msg_type_at,
              std::vector<Problem>& out) const;
    bool loaded(std::uint32_t unit) const noexcept { return unit < units_.size() && units_[unit].has_value(); }

    std::uint32_t mode_ = 1, single_ = NONE, session_ = NONE, default_ = NONE;
    std::vector<Key> versions_, appl_ver_ids_;
    std::string strings_;
    std::vector<std::optional<Dictionary>> units_;
    // One walk at a time (callers hold the interpreter lock, or one validator per thread).
    mutable Scratch scratch_;
    mutable std::uint32_t last_key_ = NONE;  // the BeginString matched last, tried first
};

}  // namespace kavlo::validation
