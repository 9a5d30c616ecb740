// The raw message model: one checked frame and the byte ranges of its fields.
#pragma once

#include <cstddef>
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

// A message's fields, in one block of exactly their number: a 32-bit count, then the entries
// (4 + 12 n bytes). The handle is one word. Usually the array owns its block, allocated on its
// own; a message cut from a stream borrows room in the stream's storage block, beside its bytes,
// which the message's own byte handle keeps alive (borrowed_in), or, when that block has no room
// behind its content, in a side block of the stream (SideRoom) on which the array holds a
// reference, kept in the word before its count (in_side). The two lowest bits of the handle
// tell the three apart (blocks are four-byte aligned); an owned block is freed, a side block
// released, a borrowed one left alone. An empty array has no block.
class FieldArray {
public:
    using value_type = RawField;
    using iterator = const RawField*;
    using const_iterator = const RawField*;

    FieldArray() noexcept = default;
    // A copy of `fields`, owning its block. Throws std::bad_alloc.
    explicit FieldArray(std::span<const RawField> fields) {
        if (fields.empty()) return;
        auto* block = static_cast<std::uint8_t*>(::operator new(block_size(fields.size())));
        write(block, fields.data(), fields.size());
        bits_ = reinterpret_cast<std::uintptr_t>(block);
    }
    // An array of `most` entries written in place by `fill(entries)`, which gives how many it
    // wrote (at most `most`). When that is fewer, the array is made again at that number, so it
    // stays exact. Throws std::bad_alloc, and whatever `fill` throws.
    template <class Fill>
    static FieldArray filled(std::size_t most, Fill&& fill) {
        FieldArray array;
        if (most == 0) return array;
        auto* block = static_cast<std::uint8_t*>(::operator new(block_size(most)));
        array.bits_ = reinterpret_cast<std::uintptr_t>(block);
        set_count(block, most);
        auto* entries = reinterpret_cast<RawField*>(block + COUNT_SIZE);
        const std::size_t written = fill(entries);
        if (written == most) return array;
        return FieldArray(std::span<const RawField>(entries, written));
    }
    // Bytes of a block for `count` entries.
    static constexpr std::size_t block_size(std::size_t count) noexcept { return COUNT_SIZE + count * sizeof(RawField); }
    // An array in `block`, four-byte aligned, of block_size(most) bytes for a `fill(entries)`
    // that writes at most `most` entries in place and gives their number, as in `filled`; the
    // block is kept alive by the holder of the message's bytes and never freed by the array.
    // When fewer entries are written, the rest of the block stays unused. Throws whatever
    // `fill` throws.
    template <class Fill>
    static FieldArray borrowed_in(std::uint8_t* block, Fill&& fill) {
        const std::size_t written = fill(reinterpret_cast<RawField*>(block + COUNT_SIZE));
        FieldArray array;
        if (written == 0) return array;
        set_count(block, written);
        array.bits_ = reinterpret_cast<std::uintptr_t>(block) | BORROWED;
        return array;
    }
    // Bytes of room in a side block for `count` entries: the block's address, then an array.
    static constexpr std::size_t side_size(std::size_t count) noexcept { return SIDE_HEADER + block_size(count); }
    // An array in `room`, eight-byte aligned, of side_size(most) bytes in the side block `side`,
    // taking over one holder reference on it that the caller took (given back when the array
    // goes, or at once when `fill` writes nothing); `fill` as in borrowed_in.
    template <class Fill>
    static FieldArray in_side(detail::Block* side, std::uint8_t* room, Fill&& fill) {
        std::memcpy(room, &side, sizeof side);
        FieldArray array;
        array.bits_ = reinterpret_cast<std::uintptr_t>(room + SIDE_HEADER) | SIDE;
        const std::size_t written = fill(reinterpret_cast<RawField*>(room + SIDE_HEADER + COUNT_SIZE));
        if (written == 0) return FieldArray();  // `array` gives the reference back
        set_count(room + SIDE_HEADER, written);
        return array;
    }
    FieldArray(std::initializer_list<RawField> fields) : FieldArray(std::span<const RawField>(fields.begin(), fields.size())) {}
    // A copy owns its block, whatever the original does.
    FieldArray(const FieldArray& other) : FieldArray(std::span<const RawField>(other.begin(), other.size())) {}
    FieldArray(FieldArray&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    FieldArray& operator=(const FieldArray& other) {
        if (this != &other) *this = FieldArray(other);
        return *this;
    }
    // The moved-from array is left empty, never holding this one's old block: a borrowed block
    // may go with the bytes it was borrowed beside.
    FieldArray& operator=(FieldArray&& other) noexcept {
        if (this != &other) {
            release();
            bits_ = other.bits_;
            other.bits_ = 0;
        }
        return *this;
    }
    // Moved-from arrays are dropped on every item's way out of a stream: no call for them.
    ~FieldArray() { release(); }

    std::size_t size() const noexcept {
        if (bits_ == 0) return 0;
        std::uint32_t count;
        std::memcpy(&count, block(), COUNT_SIZE);
        return count;
    }
    bool empty() const noexcept { return bits_ == 0; }
    // Whether the block is borrowed (lives beside the message's bytes) rather than owned.
    bool is_borrowed() const noexcept { return (bits_ & BORROWED) != 0; }
    // Whether the block is room in a stream's side block, on which the array holds a reference.
    bool is_in_side() const noexcept { return (bits_ & SIDE) != 0; }
    // The side block of such an array, for tests and accounting; null for any other array.
    const detail::Block* side_block() const noexcept {
        if ((bits_ & SIDE) == 0) return nullptr;
        const detail::Block* side;
        std::memcpy(&side, block() - SIDE_HEADER, sizeof side);
        return side;
    }
    // RawField is four-byte aligned and the count takes four bytes, so the entries are aligned.
    const RawField* data() const noexcept { return reinterpret_cast<const RawField*>(block() + COUNT_SIZE); }
    const RawField* begin() const noexcept { return bits_ == 0 ? nullptr : data(); }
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
    static constexpr std::size_t SIDE_HEADER = sizeof(detail::Block*);
    static constexpr std::uintptr_t BORROWED = 1;
    static constexpr std::uintptr_t SIDE = 2;
    static constexpr std::uintptr_t KINDS = BORROWED | SIDE;
    static_assert(alignof(RawField) <= COUNT_SIZE && sizeof(RawField) == 12);

    const std::uint8_t* block() const noexcept { return reinterpret_cast<const std::uint8_t*>(bits_ & ~KINDS); }
    static void set_count(std::uint8_t* block, std::size_t count) noexcept {
        const auto count32 = static_cast<std::uint32_t>(count);
        std::memcpy(block, &count32, COUNT_SIZE);
    }
    static void write(std::uint8_t* block, const RawField* fields, std::size_t count) noexcept {
        set_count(block, count);
        std::memcpy(block + COUNT_SIZE, fields, count * sizeof(RawField));
    }
    void release() noexcept {
        if (bits_ == 0 || (bits_ & BORROWED) != 0) return;
        if ((bits_ & SIDE) != 0) {
            detail::Block* side;
            std::memcpy(&side, block() - SIDE_HEADER, sizeof side);
            side->release();
            return;
        }
        ::operator delete(reinterpret_cast<void*>(bits_));
    }

    std::uintptr_t bits_ = 0;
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
