// The raw message model: one checked frame and the byte ranges of its fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

// The tag given to a field whose tag text is not a number.
inline constexpr std::uint32_t MALFORMED_TAG = 0;

struct RawField {
    std::uint32_t tag;
    std::uint32_t value_start;  // offset of the value's first byte from the frame's first byte
    std::uint32_t value_end;    // offset just past the value; the closing SOH is not part of it

    // Left unset on purpose: the tokenizer sizes its array up front and writes each entry once.
    RawField() noexcept {}  // NOLINT(cppcoreguidelines-pro-type-member-init)
    constexpr RawField(std::uint32_t tag_, std::uint32_t value_start_, std::uint32_t value_end_) noexcept
        : tag(tag_), value_start(value_start_), value_end(value_end_) {}

    friend bool operator==(const RawField&, const RawField&) = default;
};

using RawFields = std::vector<RawField>;

// A message's fields, in one allocation of exactly their number: a 32-bit count, then the
// entries (4 + 12 n bytes). The handle is one pointer; an empty array allocates nothing.
class FieldArray {
public:
    using value_type = RawField;
    using iterator = const RawField*;
    using const_iterator = const RawField*;

    FieldArray() noexcept = default;
    // A copy of `fields`. Throws std::bad_alloc.
    explicit FieldArray(std::span<const RawField> fields) {
        if (fields.empty()) return;
        block_ = static_cast<std::uint8_t*>(::operator new(COUNT_SIZE + fields.size_bytes()));
        const auto count = static_cast<std::uint32_t>(fields.size());
        std::memcpy(block_, &count, COUNT_SIZE);
        std::memcpy(block_ + COUNT_SIZE, fields.data(), fields.size_bytes());
    }
    // An array of `most` entries written in place by `fill(entries)`, which gives how many it
    // wrote (at most `most`). When that is fewer, the array is made again at that number, so it
    // stays exact. Throws std::bad_alloc, and whatever `fill` throws.
    template <class Fill>
    static FieldArray filled(std::size_t most, Fill&& fill) {
        FieldArray array;
        if (most == 0) return array;
        array.block_ = static_cast<std::uint8_t*>(::operator new(COUNT_SIZE + most * sizeof(RawField)));
        const auto count = static_cast<std::uint32_t>(most);
        std::memcpy(array.block_, &count, COUNT_SIZE);
        auto* entries = reinterpret_cast<RawField*>(array.block_ + COUNT_SIZE);
        const std::size_t written = fill(entries);
        if (written == most) return array;
        return FieldArray(std::span<const RawField>(entries, written));
    }
    FieldArray(std::initializer_list<RawField> fields) : FieldArray(std::span<const RawField>(fields.begin(), fields.size())) {}
    FieldArray(const FieldArray& other) : FieldArray(std::span<const RawField>(other.begin(), other.size())) {}
    FieldArray(FieldArray&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    FieldArray& operator=(const FieldArray& other) {
        if (this != &other) *this = FieldArray(other);
        return *this;
    }
    FieldArray& operator=(FieldArray&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    // Moved-from arrays are dropped on every item's way out of a stream: no call for them.
    ~FieldArray() {
        if (block_ != nullptr) ::operator delete(block_);
    }

    std::size_t size() const noexcept {
        if (block_ == nullptr) return 0;
        std::uint32_t count;
        std::memcpy(&count, block_, COUNT_SIZE);
        return count;
    }
    bool empty() const noexcept { return block_ == nullptr; }
    // RawField is four-byte aligned and the count takes four bytes, so the entries are aligned.
    const RawField* data() const noexcept { return reinterpret_cast<const RawField*>(block_ + COUNT_SIZE); }
    const RawField* begin() const noexcept { return block_ == nullptr ? nullptr : data(); }
    const RawField* end() const noexcept { return begin() + size(); }
    const RawField& operator[](std::size_t i) const noexcept { return data()[i]; }
    const RawField& front() const noexcept { return data()[0]; }
    std::span<const RawField> span() const noexcept { return {begin(), size()}; }

    friend bool operator==(const FieldArray& a, std::span<const RawField> b) noexcept {
        return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size_bytes()) == 0);
    }
    friend bool operator==(const FieldArray& a, const RawFields& b) noexcept { return a == std::span<const RawField>(b); }
    friend bool operator==(const FieldArray& a, const FieldArray& b) noexcept { return a == b.span(); }

private:
    static constexpr std::size_t COUNT_SIZE = sizeof(std::uint32_t);
    static_assert(alignof(RawField) <= COUNT_SIZE && sizeof(RawField) == 12);

    std::uint8_t* block_ = nullptr;
};

// One complete frame and its fields in frame order. Never modified after it is made.
class RawMessage {
public:
    RawMessage(SharedBytes bytes, FieldArray fields) noexcept
        : bytes_(std::move(bytes)), fields_(std::move(fields)) {}

    const SharedBytes& bytes() const noexcept { return bytes_; }
    const FieldArray& fields() const noexcept { return fields_; }

    // The value of the first field with `tag`, or nothing. An empty value is an empty view.
    // A linear scan in frame order: no index, the first match wins.
    std::optional<ByteView> get(std::uint32_t tag) const {
        for (const RawField& field : fields_) {
            if (field.tag == tag) return slice(field);
        }
        return std::nullopt;
    }

    // The value of one of this message's fields. A range outside the frame is an InternalError.
    ByteView slice(const RawField& field) const {
        if (field.value_start > field.value_end || field.value_end > bytes_.size()) [[unlikely]] {
            fail_internal("RawMessage field lies outside its frame");
        }
        return ByteView{bytes_.data() + field.value_start, field.value_end - field.value_start};
    }

private:
    SharedBytes bytes_;
    FieldArray fields_;
};

}  // namespace kavlo::message
