// The validator's compiled dictionaries and router, the value formats, and the walk over one message.
#include "kavlo/logs/validation.hpp"

#include <algorithm>
#include <cstring>

namespace kavlo::validation {

namespace {

constexpr std::uint32_t DICTIONARY_MAGIC = 0x3144564Bu;  // "KVD1"
constexpr std::uint32_t ROUTER_MAGIC = 0x3152564Bu;      // "KVR1"

// Reads the words of a block in order, failing once when one is missing.
class Words {
public:
    explicit Words(ByteView block) : block_(block) {}
    std::uint32_t next() {
        if (at_ + 4 > block_.size()) {
            ok_ = false;
            return 0;
        }
        std::uint32_t word;
        std::memcpy(&word, block_.data() + at_, 4);  // little-endian machines only (x86-64, arm64)
        at_ += 4;
        return word;
    }
    template <class T>
    bool read(std::vector<T>& out, std::uint32_t count) {
        constexpr std::size_t WORDS = sizeof(T) / 4;
        if (count > (block_.size() - at_) / 4 / WORDS) return ok_ = false;
        out.resize(count);
        if (count != 0) std::memcpy(out.data(), block_.data() + at_, count * sizeof(T));
        at_ += count * sizeof(T);
        return ok_;
    }
    bool rest(std::string& out, std::uint32_t length) {
        if (length != block_.size() - at_) return ok_ = false;
        out.assign(reinterpret_cast<const char*>(block_.data() + at_), length);
        at_ += length;
        return ok_;
    }
    bool ok() const { return ok_; }

private:
    ByteView block_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

bool bytes_less(ByteView a, ByteView b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

bool bytes_equal(ByteView a, ByteView b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

bool digits(const std::uint8_t* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (!digit(p[i])) return false;
    }
    return true;
}

unsigned number(const std::uint8_t* p, std::size_t n) noexcept {
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<unsigned>(p[i] - '0');
    return value;
}

ByteView field_value(ByteView frame, const RawField& f) noexcept { return {frame.data() + f.value_start, f.value_end - f.value_start}; }

// The position of the first field with the tag, NONE for none; MsgType is the third field of a frame.
std::uint32_t position_of_tag(std::span<const RawField> fields, std::uint32_t tag) noexcept {
    if (fields.size() > 2 && fields[2].tag == tag && fields[0].tag != tag && fields[1].tag != tag) return 2;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].tag == tag) return static_cast<std::uint32_t>(i);
    }
    return NONE;
}

bool user_defined(std::uint32_t tag) noexcept { return (tag >= 5000 && tag <= 9999) || (tag >= 20000 && tag <= 39999); }

// The count a NUMINGROUP value gives, or NONE when it is no count.
std::uint32_t count_of(ByteView value) noexcept {
    if (value.size() == 0 || value.size() > 9 || !digits(value.data(), value.size())) return NONE;
    return number(value.data(), value.size());
}

}  // namespace

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101u;

std::uint64_t load8(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// Whether the eight bytes are all digits: no byte has its top bit, none is under '0' (the
// subtraction then sets the top bit of that byte or one it borrows through), none over '9'
// (adding 0x46 carries into the top bit; no carry leaves a byte, whose top bit is clear).
bool digits8(std::uint64_t word) noexcept { return ((word | (word - 0x30 * ONES) | (word + 0x46 * ONES)) & (0x80 * ONES)) == 0; }

unsigned two(const std::uint8_t* p) noexcept { return static_cast<unsigned>(p[0] - '0') * 10 + static_cast<unsigned>(p[1] - '0'); }

bool date8(const std::uint8_t* p) noexcept {
    if (!digits8(load8(p))) return false;
    const unsigned month = two(p + 4), day = two(p + 6);
    return month - 1 < 12 && day - 1 < 31;
}

// Digits from p to end, none of them required.
bool all_digits(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    for (; p != end; ++p) {
        if (static_cast<unsigned>(*p - '0') > 9) return false;
    }
    return true;
}

// The value's format (`value` has at least one byte: the walk reports an empty one before).
[[gnu::always_inline]] inline bool holds_nonempty(std::uint32_t format, const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t* end = p + n;
    switch (static_cast<Format>(format)) {
    case Format::any:
        return true;
    case Format::integer:
        if (p[0] == '-') return n > 1 && all_digits(p + 1, end);
        return all_digits(p, end);
    case Format::unsigned_integer:
        return all_digits(p, end);
    case Format::decimal: {
        const std::uint8_t* q = p[0] == '-' ? p + 1 : p;
        const std::uint8_t* digits_start = q;
        while (q != end && static_cast<unsigned>(*q - '0') <= 9) ++q;
        bool seen_digit = q != digits_start;
        if (q != end && *q == '.') {
            const std::uint8_t* fraction = ++q;
            while (q != end && static_cast<unsigned>(*q - '0') <= 9) ++q;
            seen_digit = seen_digit || q != fraction;
        }
        return q == end && seen_digit;
    }
    case Format::boolean:
        return n == 1 && (p[0] == 'Y' || p[0] == 'N');
    case Format::character:
        return n == 1;
    case Format::utc_timestamp: {
        // YYYYMMDD-HH:MM:SS, then optionally "." and 1 to 9 digits.
        if (n < 17 || !date8(p) || p[8] != '-') return false;
        // HH:MM:SS with the colons made digits ('0' - ':' = -10), a second of 60 being a leap second.
        std::uint64_t time = load8(p + 9);
        if (((time >> 16) & 0xFF) != ':' || ((time >> 40) & 0xFF) != ':') return false;
        time -= (std::uint64_t{':' - '0'} << 16) | (std::uint64_t{':' - '0'} << 40);
        if (!digits8(time) || two(p + 9) > 23 || two(p + 12) > 59 || two(p + 15) > 60) return false;
        if (n == 17) return true;
        return n >= 19 && n <= 27 && p[17] == '.' && all_digits(p + 18, end);
    }
    case Format::date:
        return n == 8 && date8(p);
    case Format::month_year:
        // YYYYMM, YYYYMMDD or YYYYMMwN (week 1 to 5).
        if ((n != 6 && n != 8) || !all_digits(p, p + 6) || two(p + 4) - 1 >= 12) return false;
        if (n == 6) return true;
        if (p[6] == 'w') return p[7] >= '1' && p[7] <= '5';
        return date8(p);
    }
    return true;
}

}  // namespace

bool holds(std::uint32_t format, ByteView value) noexcept {
    if (value.size() == 0) return format == 0 || format > static_cast<std::uint32_t>(Format::month_year);
    return holds_nonempty(format, value.data(), value.size());
}

std::optional<Dictionary> Dictionary::parse(ByteView block, std::string& error) {
    Words words(block);
    Dictionary d;
    if (words.next() != DICTIONARY_MAGIC) {
        error = "not a compiled dictionary";
        return std::nullopt;
    }
    const std::uint32_t counts[] = {words.next(), words.next(), words.next(), words.next(), words.next(), words.next(), words.next()};
    d.header_ = words.next();
    d.trailer_ = words.next();
    std::vector<std::uint32_t> enum_words;
    bool ok = words.read(d.fields_, counts[0]) && words.read(d.enums_, counts[1] * 2) && words.read(d.scopes_, counts[2]) &&
              words.read(d.members_, counts[3]) && words.read(d.required_, counts[4]) && words.read(d.messages_, counts[5]) &&
              words.rest(d.strings_, counts[6]);
    // Every index points inside its table, so the walk needs no checks of its own.
    const auto scopes = static_cast<std::uint32_t>(d.scopes_.size());
    const auto strings = static_cast<std::uint64_t>(d.strings_.size());
    ok = ok && d.header_ < scopes && d.trailer_ < scopes;
    for (std::size_t i = 0; ok && i < d.fields_.size(); ++i) {
        const FieldInfo& f = d.fields_[i];
        ok = std::uint64_t{f.enum_first} + f.enum_count <= counts[1] && (i == 0 || d.fields_[i - 1].tag < f.tag);
    }
    for (std::size_t i = 0; ok && i < counts[1]; ++i) ok = std::uint64_t{d.enums_[2 * i]} + d.enums_[2 * i + 1] <= strings;
    for (std::size_t i = 0; ok && i < d.scopes_.size(); ++i) {
        const Scope& s = d.scopes_[i];
        ok = std::uint64_t{s.member_first} + s.member_count <= d.members_.size() &&
             std::uint64_t{s.required_first} + s.required_count <= d.required_.size();
        for (std::uint32_t m = 0; ok && m < s.member_count; ++m) {
            const Member& member = d.members_[s.member_first + m];
            ok = (member.inner == NONE || member.inner < scopes) && (m == 0 || d.members_[s.member_first + m - 1].tag < member.tag);
        }
    }
    for (std::size_t i = 0; ok && i < d.messages_.size(); ++i) {
        const MessageInfo& m = d.messages_[i];
        ok = std::uint64_t{m.offset} + m.length <= strings && m.scope < scopes;
    }
    if (!ok || !words.ok()) {
        error = "the compiled dictionary is inconsistent";
        return std::nullopt;
    }
    d.index();
    return std::optional<Dictionary>(std::move(d));
}

void Dictionary::index() {
    std::uint32_t top = 0;
    for (const FieldInfo& f : fields_) {
        if (f.tag < DENSE_LIMIT) top = std::max(top, f.tag + 1);
    }
    const Scope& header = scopes_[header_];
    const Scope& trailer = scopes_[trailer_];
    for (const Scope* s : {&header, &trailer}) {
        for (std::uint32_t m = 0; m < s->member_count; ++m) {
            const std::uint32_t tag = members_[s->member_first + m].tag;
            if (tag < DENSE_LIMIT) top = std::max(top, tag + 1);
        }
    }
    slots_.assign(top, Slot{NONE, 0, 0, 0, 0});
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldInfo& f = fields_[i];
        if (f.tag >= top) continue;
        Slot& slot = slots_[f.tag];
        slot.field = static_cast<std::uint32_t>(i);
        slot.format = static_cast<std::uint8_t>(f.type & FORMAT_MASK);
        slot.multiple = (f.type & MULTIPLE) != 0 ? 1 : 0;
        if (f.enum_count != 0) slot.flags |= ENUMERATED;
    }
    opens_group_.assign(fields_.size(), 0);
    for (const Member& m : members_) {
        if (m.inner == NONE) continue;
        if (const FieldInfo* f = field(m.tag)) {
            opens_group_[index_of(f)] = 1;
            if (f->tag < top) slots_[f->tag].flags |= OPENS_GROUP;
        }
    }
    scope_bits_.assign(scopes_.size(), ScopeBits{0, 0, 0});
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
        const Scope& s = scopes_[i];
        ScopeBits& b = scope_bits_[i];
        b.offset = static_cast<std::uint32_t>(member_bits_.size());
        for (std::uint32_t k = 0; k < s.member_count; ++k) {
            const std::uint32_t tag = members_[s.member_first + k].tag;
            if (tag < DENSE_LIMIT) b.limit = std::max(b.limit, (tag / 64 + 1) * 64);
        }
        member_bits_.resize(member_bits_.size() + b.limit / 64, 0);
        for (std::uint32_t k = 0; k < s.member_count; ++k) {
            const std::uint32_t tag = members_[s.member_first + k].tag;
            if (tag < b.limit) {
                member_bits_[b.offset + tag / 64] |= std::uint64_t{1} << (tag % 64);
            } else {
                b.searched = 1;
            }
        }
    }
    distinct_required_.assign(scopes_.size(), 0);
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
        std::vector<std::uint32_t> tags(required_.begin() + scopes_[i].required_first,
                                        required_.begin() + scopes_[i].required_first + scopes_[i].required_count);
        std::sort(tags.begin(), tags.end());
        distinct_required_[i] = static_cast<std::uint32_t>(std::unique(tags.begin(), tags.end()) - tags.begin());
    }
    // The bodies' bit maps cover the tags below the largest of their members, up to 16384.
    std::uint32_t limit = 0;
    for (const MessageInfo& m : messages_) {
        const Scope& s = scopes_[m.scope];
        if (s.member_count != 0) limit = std::max(limit, std::min(members_[s.member_first + s.member_count - 1].tag + 1, 16384u));
    }
    body_limit_ = (limit + 31) / 32 * 32;
    body_map_.assign(scopes_.size(), NONE);
    for (const MessageInfo& m : messages_) {
        if (body_map_[m.scope] != NONE) continue;
        body_map_[m.scope] = static_cast<std::uint32_t>(body_bits_.size());
        body_bits_.resize(body_bits_.size() + body_limit_ / 32, 0);
        const Scope& s = scopes_[m.scope];
        for (std::uint32_t k = 0; k < s.member_count; ++k) {
            const std::uint32_t tag = members_[s.member_first + k].tag;
            if (tag < body_limit_) body_bits_[body_map_[m.scope] + tag / 32] |= std::uint64_t{1} << (2 * (tag % 32));
        }
        for (std::uint32_t k = 0; k < s.required_count; ++k) {
            const std::uint32_t tag = required_[s.required_first + k];
            // Only a tag with a field can be found (the walk marks fields), so only such a tag counts.
            if (tag < body_limit_ && tag < top && slots_[tag].field != NONE) {
                body_bits_[body_map_[m.scope] + tag / 32] |= std::uint64_t{2} << (2 * (tag % 32));
            }
        }
    }
    short_types_.assign(257 + 65536, NONE);
    for (const MessageInfo& m : messages_) {
        const ByteView type = text(m.offset, m.length);
        if (type.size() == 1) short_types_[1 + type.data()[0]] = m.scope;
        if (type.size() == 2) short_types_[257 + type.data()[0] * 256u + type.data()[1]] = m.scope;
    }
    byte_map_.assign(fields_.size(), NONE);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldInfo& f = fields_[i];
        if (f.enum_count == 0) continue;
        byte_map_[i] = static_cast<std::uint32_t>(byte_values_.size());
        byte_values_.resize(byte_values_.size() + 4, 0);
        for (std::uint32_t e = 0; e < f.enum_count; ++e) {
            const std::uint32_t length = enums_[2 * (std::size_t{f.enum_first} + e) + 1];
            if (length != 1) continue;
            const auto c = static_cast<std::uint8_t>(strings_[enums_[2 * (std::size_t{f.enum_first} + e)]]);
            byte_values_[byte_map_[i] + c / 64] |= std::uint64_t{1} << (c % 64);
        }
    }
    std::uint8_t bit = 1;
    for (const Scope* s : {&header, &trailer}) {
        for (std::uint32_t m = 0; m < s->member_count; ++m) {
            const std::uint32_t tag = members_[s->member_first + m].tag;
            if (tag < top) slots_[tag].framing |= bit;
        }
        bit = 2;
    }
    // A required tag counts where the walk finds it: a header member in the header, a trailer
    // member (not the header's) in the trailer, and only with a field.
    for (std::uint32_t k = 0; k < header.required_count; ++k) {
        const std::uint32_t tag = required_[header.required_first + k];
        if (tag < top && (slots_[tag].framing & 1) != 0 && slots_[tag].field != NONE) slots_[tag].flags |= REQUIRED_HEADER;
    }
    for (std::uint32_t k = 0; k < trailer.required_count; ++k) {
        const std::uint32_t tag = required_[trailer.required_first + k];
        if (tag < top && slots_[tag].framing == 2 && slots_[tag].field != NONE) slots_[tag].flags |= REQUIRED_TRAILER;
    }
}

const FieldInfo* Dictionary::field_searched(std::uint32_t tag) const noexcept {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), tag, [](const FieldInfo& f, std::uint32_t t) { return f.tag < t; });
    return it != fields_.end() && it->tag == tag ? &*it : nullptr;
}

const Member* Dictionary::member(std::uint32_t scope, std::uint32_t tag) const noexcept {
    const Scope& s = scopes_[scope];
    std::uint32_t count = s.member_count;
    if (count == 0) return nullptr;
    // A search without branches on the data (the compiler makes each step a conditional move):
    // which half holds the tag is as likely one way as the other, so a branch would miss half the time.
    const Member* base = members_.data() + s.member_first;
    while (count > 1) {
        const std::uint32_t half = count / 2;
        base = base[half].tag <= tag ? base + half : base;
        count -= half;
    }
    return base->tag == tag ? base : nullptr;
}

std::uint32_t Dictionary::body(ByteView msg_type) const noexcept {
    if (msg_type.size() <= 2 && !short_types_.empty()) {
        // MsgTypes of one or two bytes, nearly all of them, by a table.
        const std::size_t key = msg_type.size() == 0 ? 0 : msg_type.size() == 1 ? 1 + msg_type.data()[0] : 257 + msg_type.data()[0] * 256u + msg_type.data()[1];
        return short_types_[key];
    }
    auto it = std::lower_bound(messages_.begin(), messages_.end(), msg_type,
                               [this](const MessageInfo& m, ByteView v) { return bytes_less(text(m.offset, m.length), v); });
    return it != messages_.end() && bytes_equal(text(it->offset, it->length), msg_type) ? it->scope : NONE;
}

bool Dictionary::enumerated(const FieldInfo& field, ByteView value) const noexcept {
    if (value.size() == 1) {
        const std::uint32_t map = byte_map_[static_cast<std::size_t>(&field - fields_.data())];
        const std::uint8_t c = value.data()[0];
        return map != NONE && ((byte_values_[map + c / 64] >> (c % 64)) & 1) != 0;
    }
    const std::uint32_t* first = enums_.data() + 2 * std::size_t{field.enum_first};
    auto in = [&](ByteView v) {
        std::uint32_t lo = 0, hi = field.enum_count;
        while (lo < hi) {
            const std::uint32_t mid = (lo + hi) / 2;
            const ByteView e = text(first[2 * mid], first[2 * mid + 1]);
            if (bytes_equal(e, v)) return true;
            if (bytes_less(e, v)) lo = mid + 1;
            else hi = mid;
        }
        return false;
    };
    if ((field.type & MULTIPLE) == 0) return in(value);
    // Values separated by single spaces, each one of the field's.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value.data()[i] == ' ') {
            if (!in(ByteView{value.data() + start, i - start})) return false;
            start = i + 1;
        }
    }
    return true;
}

bool Validator::set_router(ByteView block, std::string& error) {
    Words words(block);
    if (words.next() != ROUTER_MAGIC) {
        error = "not a compiled router";
        return false;
    }
    mode_ = words.next();
    single_ = words.next();
    session_ = words.next();
    default_ = words.next();
    const std::uint32_t units = words.next(), versions = words.next(), appl = words.next(), strings = words.next();
    bool ok = words.read(versions_, versions) && words.read(appl_ver_ids_, appl) && words.rest(strings_, strings);
    auto fits = [&](std::uint32_t unit) { return unit == NONE || unit < units; };
    ok = ok && mode_ <= 1 && fits(single_) && fits(session_) && fits(default_) && (mode_ == 0 || single_ != NONE);
    for (const std::vector<Key>* keys : {&versions_, &appl_ver_ids_}) {
        for (const Key& key : *keys) ok = ok && std::uint64_t{key.offset} + key.length <= strings_.size() && key.unit < units;
    }
    if (!ok || !words.ok()) {
        error = "the compiled router is inconsistent";
        return false;
    }
    units_.clear();
    units_.resize(units);
    return true;
}

bool Validator::load(std::uint32_t index, ByteView block, std::string& error) {
    if (index >= units_.size()) {
        error = "no such unit";
        return false;
    }
    std::optional<Dictionary> d = Dictionary::parse(block, error);
    if (!d) return false;
    units_[index] = std::move(d);
    return true;
}

std::uint32_t Validator::find(const std::vector<Key>& keys, ByteView value) const noexcept {
    // Most logs hold one version: the key matched last is tried first.
    if (&keys == &versions_ && last_key_ < keys.size()) {
        const Key& key = keys[last_key_];
        if (bytes_equal(ByteView{reinterpret_cast<const std::uint8_t*>(strings_.data()) + key.offset, key.length}, value)) return key.unit;
    }
    for (const Key& key : keys) {
        if (bytes_equal(ByteView{reinterpret_cast<const std::uint8_t*>(strings_.data()) + key.offset, key.length}, value)) {
            if (&keys == &versions_) last_key_ = static_cast<std::uint32_t>(&key - keys.data());
            return key.unit;
        }
    }
    return NONE;
}

namespace {

std::optional<ByteView> value_of(ByteView frame, std::span<const RawField> fields, std::uint32_t tag) {
    for (const RawField& f : fields) {
        if (f.tag == tag) return field_value(frame, f);
    }
    return std::nullopt;
}

}  // namespace

Route Validator::route(ByteView frame, std::span<const RawField> fields) const {
    return route(frame, fields, position_of_tag(fields, 35));
}

Route Validator::route(ByteView frame, std::span<const RawField> fields, std::uint32_t msg_type_at) const {
    const ByteView msg_type = msg_type_at != NONE ? field_value(frame, fields[msg_type_at]) : ByteView{};
    // Session messages go to the session unit when it defines their MsgType.
    auto session_first = [&](std::uint32_t otherwise) -> Route {
        if (session_ != NONE) {
            if (!loaded(session_)) return {Route::need, session_};
            if (units_[session_]->body(msg_type) != NONE) return {Route::unit, session_};
        }
        return {Route::unit, otherwise};
    };
    if (mode_ == 1) return session_first(single_);
    // BeginString is the first field of a frame.
    const std::optional<ByteView> begin = !fields.empty() && fields[0].tag == 8 ? field_value(frame, fields[0]) : value_of(frame, fields, 8);
    const std::uint32_t unit = begin ? find(versions_, *begin) : NONE;
    if (unit == NONE) return {Route::unknown, NONE};
    if (unit != session_) return {Route::unit, unit};
    std::uint32_t application = default_;
    if (const std::optional<ByteView> applied = value_of(frame, fields, 1128)) {
        if (std::uint32_t named = find(appl_ver_ids_, *applied); named != NONE) application = named;
    }
    return session_first(application);
}

void Validator::check(ByteView frame, std::span<const RawField> fields, std::vector<Problem>& out, std::uint32_t& need) const {
    need = NONE;
    const std::uint32_t msg_type_at = position_of_tag(fields, 35);
    const Route route = this->route(frame, fields, msg_type_at);
    if (route.kind == Route::unknown) {
        out.push_back({ProblemKind::unknown_version, HEADER, 8, fields.empty() ? NONE : 0, 0, 0, 0, 0});
        return;
    }
    if (!loaded(route.index)) {
        need = route.index;
        return;
    }
    walk(route.index, frame, fields, msg_type_at, out);
}

namespace {

// One message's walk: the reference's _Walk, step for step.
class Walk {
public:
    Walk(const Dictionary& d, ByteView frame, std::span<const RawField> fields, std::vector<Problem>& out, Scratch& scratch)
        : d_(d), frame_(frame), fields_(fields), out_(out), scratch_(scratch) {}

    // `msg_type` is the first MsgType field's value, `msg_type_at` its position (NONE for none).
    void run(const ByteView* msg_type, std::uint32_t msg_type_at) {
        const std::uint32_t body = msg_type != nullptr ? d_.body(*msg_type) : NONE;
        const std::uint32_t scopes[3] = {d_.header(), body, d_.trailer()};
        if (msg_type != nullptr && body == NONE) problem(ProblemKind::unknown_msg_type, HEADER, 35, msg_type_at, 0, 0, 0, 0);
        std::uint8_t state = HEADER;
        std::vector<std::uint32_t>& marks = scratch_.marks;
        if (marks.size() < d_.field_count()) marks.resize(d_.field_count(), 0);
        if (++scratch_.generation >= (1u << 30)) {
            std::fill(marks.begin(), marks.end(), 0);
            scratch_.generation = 1;
        }
        const std::uint32_t generation = scratch_.generation;
        const std::uint32_t mark = generation << 2;
        scratch_.entries.clear();
        scratch_.outer.clear();
        // Held in locals: the compiler cannot tell that the marks' stores leave these alone.
        const Dictionary::Slot* slots = d_.slots();
        const std::size_t slot_count = d_.dense_limit();
        std::uint32_t* marked = marks.data();
        const RawField* raw = fields_.data();
        const std::uint32_t body_limit = body != NONE ? d_.body_limit() : 0;
        // Required fields met at their section's level, by section, while no field came twice
        // (`again`): then all of a scope's are there when the count reaches its distinct ones.
        std::uint32_t hits[3] = {0, 0, 0};
        bool again = false;
        std::size_t i = 0;
        const std::size_t n = fields_.size();
        while (i < n) {
            const std::uint32_t tag = raw[i].tag;
            std::uint8_t section = BODY;
            std::uint32_t field = NONE;
            Dictionary::Slot slot{NONE, 0, 0, 0, 0};
            // `known`: the scope of its section holds the tag; `inner`: the group it opens, if any.
            bool known = false;
            std::uint32_t inner = NONE;
            if (tag < slot_count) {
                slot = slots[tag];
                field = slot.field;
                if (slot.framing != 0) {
                    section = (slot.framing & 1) != 0 ? HEADER : TRAILER;
                    known = true;
                    hits[HEADER] += (slot.flags / Dictionary::REQUIRED_HEADER) & 1;
                    hits[TRAILER] += (slot.flags / Dictionary::REQUIRED_TRAILER) & 1;
                } else if (tag < body_limit) {
                    const std::uint32_t bits = d_.body_bits(body, tag);
                    known = (bits & 1) != 0;
                    hits[BODY] += bits >> 1;
                } else if (body != NONE) {
                    known = d_.member(body, tag) != nullptr;
                }
                if (known && (field == NONE || (slot.flags & Dictionary::OPENS_GROUP) != 0)) {
                    const Member* member = d_.member(scopes[section], tag);
                    inner = member != nullptr ? member->inner : NONE;
                }
            } else {
                const Member* member = d_.member(d_.header(), tag);
                if (member != nullptr) {
                    section = HEADER;
                } else if ((member = d_.member(d_.trailer(), tag)) != nullptr) {
                    section = TRAILER;
                } else if (body != NONE) {
                    member = d_.member(body, tag);
                }
                known = member != nullptr;
                inner = known ? member->inner : NONE;
                if (const FieldInfo* info = d_.field(tag)) {
                    field = static_cast<std::uint32_t>(d_.index_of(info));
                    slot = Dictionary::Slot{field, 0, info->enum_count != 0 ? Dictionary::ENUMERATED : std::uint8_t{0},
                                            static_cast<std::uint8_t>(info->type & FORMAT_MASK), 0};
                }
            }
            const auto at = static_cast<std::uint32_t>(i);
            if (section < state) {
                problem(ProblemKind::out_of_section, section, tag, at, 0, 0, 0, state);
            } else {
                state = section;
            }
            if (section == BODY && (body != NONE ? !known : field == NONE)) {
                problem(user_defined(tag) ? ProblemKind::user_defined_tag : ProblemKind::tag_not_defined, BODY, tag, at, 0, 0, 0, 0);
            }
            if (field != NONE) {
                std::uint32_t& seen = marked[field];
                if ((seen >> 2) == generation) {
                    again = true;
                    if (seen == (mark | section)) problem(ProblemKind::repeated_tag, section, tag, at, 0, 0, 0, 0);
                }
                value(section, at, 0, 0, tag, slot);
                seen = mark | section;
            }
            ++i;
            if (inner != NONE) {
                scratch_.outer.push_back(scopes[section]);
                i = group(section, inner, at, 0, 0);
                scratch_.outer.pop_back();
            }
        }
        for (std::uint8_t section = HEADER; section <= TRAILER; ++section) {
            if (scopes[section] == NONE) continue;
            if (!again && hits[section] == d_.distinct_required(scopes[section])) continue;
            for (std::uint32_t tag : d_.required(scopes[section])) {
                const FieldInfo* field = d_.field(tag);
                if (field == nullptr || marks[d_.index_of(field)] != (mark | section)) {
                    problem(ProblemKind::required_missing, section, tag, NONE, 0, 0, 0, 0);
                }
            }
        }
    }

private:
    ByteView value_at(std::size_t i) const {
        return ByteView{frame_.data() + fields_[i].value_start, fields_[i].value_end - fields_[i].value_start};
    }

    std::uint32_t position_of(std::uint32_t tag) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].tag == tag) return static_cast<std::uint32_t>(i);
        }
        return NONE;
    }

    // Out of line and cold: a clean message never calls it, and the checks stay small without it.
    [[gnu::noinline, gnu::cold]] void problem(ProblemKind kind, std::uint8_t section, std::uint32_t tag, std::uint32_t position, std::uint32_t group,
                 std::uint32_t entry, std::uint32_t declared, std::uint32_t found) {
        out_.push_back({kind, section, tag, position, group, entry, declared, found});
    }

    void value(std::uint8_t section, std::uint32_t at, std::uint32_t group, std::uint32_t entry) {
        const std::uint32_t tag = fields_[at].tag;
        if (d_.dense(tag)) {
            const Dictionary::Slot slot = d_.slots()[tag];
            if (slot.field != NONE) value(section, at, group, entry, tag, slot);
            return;
        }
        if (const FieldInfo* field = d_.field(tag)) {
            const Dictionary::Slot slot{static_cast<std::uint32_t>(d_.index_of(field)), 0,
                                        field->enum_count != 0 ? Dictionary::ENUMERATED : std::uint8_t{0},
                                        static_cast<std::uint8_t>(field->type & FORMAT_MASK), 0};
            value(section, at, group, entry, tag, slot);
        }
    }

    // The value checks of a field of the dictionary, by its slot.
    [[gnu::always_inline]] void value(std::uint8_t section, std::uint32_t at, std::uint32_t group, std::uint32_t entry,
                                      std::uint32_t tag, Dictionary::Slot slot) {
        const RawField& raw = fields_[at];
        const std::uint8_t* p = frame_.data() + raw.value_start;
        const std::size_t n = raw.value_end - raw.value_start;
        if (n == 0) {
            problem(ProblemKind::empty_value, section, tag, at, group, entry, 0, 0);
        } else if (slot.format != 0 && !holds_nonempty(slot.format, p, n)) {
            problem(ProblemKind::bad_value, section, tag, at, group, entry, 0, 0);
        } else if ((slot.flags & Dictionary::ENUMERATED) != 0 && tag != 35 &&
                   !(n == 1 ? d_.byte_enumerated(slot.field, p[0]) : d_.enumerated(d_.field_at(slot.field), ByteView{p, n}))) {
            problem(ProblemKind::value_not_enumerated, section, tag, at, group, entry, 0, 0);
        }
    }

    // The tags of the current entry are scratch_.entries from `first` on.
    bool in_entry(std::size_t first, std::uint32_t tag) const {
        return std::find(scratch_.entries.begin() + static_cast<std::ptrdiff_t>(first), scratch_.entries.end(), tag) !=
               scratch_.entries.end();
    }

    void entry_required(std::uint8_t section, std::uint32_t scope, std::uint32_t count_tag, std::uint32_t entry, std::size_t first) {
        for (std::uint32_t tag : d_.required(scope)) {
            if (!in_entry(first, tag)) {
                problem(ProblemKind::required_missing, section, tag, NONE, count_tag, entry, 0, 0);
            }
        }
    }

    // The entries of the group whose count field is at `count_at`; returns the index after them.
    // `parent` and `parent_entry` say where the count field itself is (0, 0 at a section's level).
    // The enclosing scopes are scratch_.outer.
    std::size_t group(std::uint8_t section, std::uint32_t scope, std::uint32_t count_at, std::uint32_t parent, std::uint32_t parent_entry) {
        const std::uint32_t count_tag = fields_[count_at].tag;
        const std::uint32_t declared = count_of(value_at(count_at));
        const std::uint32_t delimiter = d_.scope(scope).delimiter;
        const std::size_t first = scratch_.entries.size();  // this group's entry tags begin here
        const std::size_t outer_count = scratch_.outer.size();
        std::uint32_t entries = 0;
        std::size_t i = count_at + 1;
        const std::size_t n = fields_.size();
        while (i < n) {
            const std::uint32_t tag = fields_[i].tag;
            if (!d_.has_member(scope, tag)) break;
            if (entries == 0 || tag == delimiter || in_entry(first, tag)) {
                if (tag != delimiter) {
                    bool enclosing = false;
                    for (std::size_t k = 0; k < outer_count; ++k) enclosing = enclosing || d_.has_member(scratch_.outer[k], tag);
                    if (enclosing) break;
                    problem(ProblemKind::group_delimiter, section, tag, static_cast<std::uint32_t>(i), count_tag, entries + 1, 0, 0);
                }
                if (entries != 0) entry_required(section, scope, count_tag, entries, first);
                ++entries;
                scratch_.entries.resize(first);
            }
            scratch_.entries.push_back(tag);
            const auto at = static_cast<std::uint32_t>(i);
            value(section, at, count_tag, entries);
            ++i;
            if (const std::uint32_t inner = d_.inner_of(scope, tag); inner != NONE) {
                scratch_.outer.push_back(scope);
                i = group(section, inner, at, count_tag, entries);
                scratch_.outer.pop_back();
            }
        }
        if (entries != 0) entry_required(section, scope, count_tag, entries, first);
        scratch_.entries.resize(first);
        if (declared != NONE && declared != entries) {
            problem(ProblemKind::group_count, section, count_tag, count_at, parent, parent_entry, declared, entries);
        }
        return i;
    }

    const Dictionary& d_;
    ByteView frame_;
    std::span<const RawField> fields_;
    std::vector<Problem>& out_;
    Scratch& scratch_;
};

}  // namespace

namespace {

// The value checks of the walk, as one answer: whether the field's value draws no problem.
[[gnu::always_inline]] inline bool value_clean(const Dictionary& d, Dictionary::Slot slot, std::uint32_t tag, const std::uint8_t* p,
                                               std::size_t n) noexcept {
    if (n == 0) return false;
    if (slot.format != 0 && !holds_nonempty(slot.format, p, n)) return false;
    if ((slot.flags & Dictionary::ENUMERATED) == 0 || tag == 35) return true;
    return n == 1 ? d.byte_enumerated(slot.field, p[0]) : d.enumerated(d.field_at(slot.field), ByteView{p, n});
}

// Whether the tag is one of fields [first, last).
bool among(const RawField* first, const RawField* last, std::uint32_t tag) noexcept {
    for (; first != last; ++first) {
        if (first->tag == tag) return true;
    }
    return false;
}

// The entries of a group one level deep (no member opens a group of its own), from field `i` on,
// after its count field: whether they draw no problem; `i` ends after them. The walk's rules,
// narrowed: each entry begins with the delimiter and holds a tag once, every field's value is
// clean, each entry holds the scope's required tags, and there are as many entries as `declared`.
// Anything else (a nested group, an entry that might end the group by a tag of an enclosing
// scope, a tag past the dense tables) is left to the walk.
[[gnu::noinline]] bool group_clean(const Dictionary& d, const std::uint8_t* base, const RawField* raw, std::size_t n, std::size_t& i,
                 std::uint32_t scope, std::uint32_t declared) noexcept {
    const Dictionary::Slot* slots = d.slots();
    const std::size_t slot_count = d.dense_limit();
    const std::uint32_t delimiter = d.scope(scope).delimiter;
    const std::span<const std::uint32_t> required = d.required(scope);
    std::uint32_t entries = 0;
    std::size_t entry = i;  // where the current entry began
    auto entry_clean = [&](std::size_t end) {
        for (const std::uint32_t tag : required) {
            if (!among(raw + entry, raw + end, tag)) return false;
        }
        return true;
    };
    for (; i < n; ++i) {
        const std::uint32_t tag = raw[i].tag;
        if (tag >= slot_count) return false;
        if (!d.has_member(scope, tag)) break;
        if (tag == delimiter) {
            if (entries != 0 && !entry_clean(i)) return false;
            ++entries;
            entry = i;
        } else if (entries == 0 || among(raw + entry, raw + i, tag)) {
            return false;
        }
        const Dictionary::Slot slot = slots[tag];
        if (slot.field == NONE) return false;  // it may open a group, which only a lookup tells
        if ((slot.flags & Dictionary::OPENS_GROUP) != 0 && d.inner_of(scope, tag) != NONE) return false;
        if (!value_clean(d, slot, tag, base + raw[i].value_start, raw[i].value_end - raw[i].value_start)) return false;
    }
    return (entries == 0 || entry_clean(i)) && entries == declared;
}

// The screening: whether the walk would find no problem in the message. It follows the walk's
// top-level loop over the same tables with its state in locals and no call on the common path,
// and gives up (false) where the walk would report something or where telling needs more: no
// body, a tag past the dense tables or without a field, a tag twice at a section's level (then
// the walk searches for required fields), a required count short of its scope's.
bool screen(const Dictionary& d, ByteView frame, std::span<const RawField> fields, std::uint32_t msg_type_at, Scratch& scratch) noexcept {
    if (msg_type_at == NONE) return false;
    const std::uint32_t body = d.body(field_value(frame, fields[msg_type_at]));
    if (body == NONE) return false;
    std::vector<std::uint32_t>& marks = scratch.marks;
    if (marks.size() < d.field_count()) marks.resize(d.field_count(), 0);
    if (++scratch.generation >= (1u << 30)) {
        std::fill(marks.begin(), marks.end(), 0);
        scratch.generation = 1;
    }
    // One mark a field met at a section's level, its low two bits clear (the walk's own marks
    // carry a section there, under other generations).
    const std::uint32_t mark = scratch.generation << 2;
    std::uint32_t* marked = marks.data();
    const Dictionary::Slot* slots = d.slots();
    const std::size_t slot_count = d.dense_limit();
    const std::uint64_t* body_words = d.body_words(body);
    const std::uint32_t body_limit = d.body_limit();
    const std::uint8_t* base = frame.data();
    const RawField* f = fields.data();
    const RawField* const end = f + fields.size();
    // The required fields met, by section, in one word: header from bit 0, body from bit 10,
    // trailer from bit 20. With no tag twice a count is at most its scope's distinct required
    // tags, so none carries into the next while those are under 1024 (else the counts cannot match).
    const std::uint32_t wanted[3] = {d.distinct_required(d.header()), d.distinct_required(body), d.distinct_required(d.trailer())};
    if (wanted[0] >= 1024 || wanted[1] >= 1024 || wanted[2] >= 1024) return false;
    const std::uint32_t expected = wanted[0] | wanted[1] << 10 | wanted[2] << 20;
    std::uint32_t hits = 0;
    std::uint32_t state = HEADER;
    while (f != end) {
        const std::uint32_t tag = f->tag;
        if (tag >= slot_count) return false;
        const Dictionary::Slot slot = slots[tag];
        if (slot.field == NONE) return false;
        std::uint32_t section;
        if (slot.framing != 0) {
            section = (slot.framing & 1) != 0 ? HEADER : TRAILER;
            hits += ((slot.flags >> 1) & 1) | ((slot.flags >> 2) & 1) << 20;
        } else {
            if (tag >= body_limit) return false;
            const auto bits = static_cast<std::uint32_t>(body_words[tag / 32] >> (2 * (tag % 32)));
            if ((bits & 1) == 0) return false;
            hits += (bits & 2) << 9;
            section = BODY;
        }
        if (section < state) return false;
        state = section;
        std::uint32_t& seen = marked[slot.field];
        if ((seen & ~3u) == mark) return false;
        seen = mark;
        const std::uint8_t* p = base + f->value_start;
        const std::size_t length = f->value_end - f->value_start;
        if (!value_clean(d, slot, tag, p, length)) return false;
        ++f;
        if ((slot.flags & Dictionary::OPENS_GROUP) != 0) {
            const std::uint32_t scope = section == HEADER ? d.header() : section == TRAILER ? d.trailer() : body;
            const Member* member = d.member(scope, tag);
            if (member != nullptr && member->inner != NONE) {
                const std::uint32_t declared = count_of(ByteView{p, length});
                std::size_t i = static_cast<std::size_t>(f - fields.data());
                if (declared == NONE || !group_clean(d, base, fields.data(), fields.size(), i, member->inner, declared)) return false;
                f = fields.data() + i;
            }
        }
    }
    return hits == expected;
}

}  // namespace

bool Validator::screened_clean(ByteView frame, std::span<const RawField> fields) const {
    const std::uint32_t msg_type_at = position_of_tag(fields, 35);
    const Route route = this->route(frame, fields, msg_type_at);
    return route.kind == Route::unit && loaded(route.index) && screen(*units_[route.index], frame, fields, msg_type_at, scratch_);
}

void Validator::validate(std::uint32_t unit, ByteView frame, std::span<const RawField> fields, std::vector<Problem>& out) const {
    walk(unit, frame, fields, position_of_tag(fields, 35), out);
}

void Validator::walk(std::uint32_t unit, ByteView frame, std::span<const RawField> fields, std::uint32_t msg_type_at,
                     std::vector<Problem>& out) const {
    const Dictionary& d = *units_[unit];
    Scratch& scratch = scratch_;
    const bool tried = scratch.misses < Scratch::SCREEN_TRIES || scratch.misses % Scratch::SCREEN_EVERY == 0;
    if (tried && screen(d, frame, fields, msg_type_at, scratch)) {
        scratch.misses = 0;
        return;
    }
    ++scratch.misses;
    const std::size_t first = out.size();
    ByteView msg_type;
    if (msg_type_at != NONE) msg_type = field_value(frame, fields[msg_type_at]);
    Walk(d, frame, fields, out, scratch_).run(msg_type_at != NONE ? &msg_type : nullptr, msg_type_at);
    for (std::size_t i = first; i < out.size(); ++i) out[i].unit = unit;
}

}  // namespace kavlo::validation
