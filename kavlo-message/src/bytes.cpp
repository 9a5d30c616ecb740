// Byte storage: blocks with an atomic holder count, shared views of them, and the growable buffer.
#include "kavlo/message/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

namespace detail {

Block* Block::allocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(Block)) {
        throw std::bad_alloc();
    }
    // The bytes start right behind the header; the header's alignment suffices for raw bytes.
    void* memory = ::operator new(sizeof(Block) + capacity);
    return ::new (memory) Block{{1}, capacity};
}

void Block::destroy() noexcept {
    this->~Block();
    ::operator delete(static_cast<void*>(this));
}

}  // namespace detail

SharedBytes& SharedBytes::operator=(const SharedBytes& other) noexcept {
    if (this != &other) {
        SharedBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
        if (block_ != nullptr) {
            block_->release();
        }
        block_ = other.block_;
        data_ = other.data_;
        size_ = other.size_;
        other.block_ = nullptr;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

SharedBytes SharedBytes::copy_of(ByteView bytes) {
    if (bytes.empty()) {
        return SharedBytes();
    }
    detail::Block* block = detail::Block::allocate(bytes.size());
    std::memcpy(block->bytes(), bytes.data(), bytes.size());
    return adopt(block, block->bytes(), bytes.size());
}

SharedBytes SharedBytes::sub(std::size_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) {
        throw InternalError("SharedBytes::sub: range outside the buffer");
    }
    if (block_ == nullptr) {
        return SharedBytes();
    }
    block_->retain();
    return adopt(block_, data_ + offset, length);
}

namespace {

// Small feeds share one modest block instead of many tiny ones.
constexpr std::size_t MIN_CAPACITY = 512;

// Slack allowed over what is needed: an eighth, or 1 MiB for smaller needs.
constexpr std::size_t MIN_SLACK = std::size_t{1} << 20;

// At least twice the old capacity: a run of small appends reallocates only when the content
// doubles, so the cost per appended byte stays flat (growing by exactly the shortfall would be
// quadratic). Never more than needed + max(needed / 8, 1 MiB): one large feed gets a bounded
// slack instead of doubling, and a buffer past 8 MiB still grows by a factor of 9/8 or more.
// A feed of 400 MiB into an empty buffer takes a block of 400 MiB, not 800.
std::size_t grown_capacity(std::size_t old_capacity, std::size_t needed) noexcept {
    const std::size_t doubled = old_capacity > std::numeric_limits<std::size_t>::max() / 2
                                    ? std::numeric_limits<std::size_t>::max()
                                    : old_capacity * 2;
    const std::size_t slack = std::max(needed / 8, MIN_SLACK);
    const std::size_t limit =
        needed > std::numeric_limits<std::size_t>::max() - slack ? needed : needed + slack;
    return std::min(std::max({MIN_CAPACITY, doubled, needed}), limit);
}

}  // namespace

GrowableBytes::GrowableBytes(GrowableBytes&& other) noexcept
    : block_(other.block_),
      spare_(other.spare_),
      begin_(other.begin_),
      end_(other.end_),
      floor_(other.floor_),
      asked_(other.asked_),
      since_(other.since_) {
    other.block_ = nullptr;
    other.spare_ = nullptr;
    other.begin_ = 0;
    other.end_ = 0;
    other.floor_ = 0;
    other.asked_ = 0;
    other.since_ = 0;
}

GrowableBytes& GrowableBytes::operator=(GrowableBytes&& other) noexcept {
    if (this != &other) {
        GrowableBytes old(std::move(*this));
        block_ = other.block_;
        spare_ = other.spare_;
        begin_ = other.begin_;
        end_ = other.end_;
        floor_ = other.floor_;
        asked_ = other.asked_;
        since_ = other.since_;
        other.block_ = nullptr;
        other.spare_ = nullptr;
        other.begin_ = 0;
        other.end_ = 0;
        other.floor_ = 0;
        other.asked_ = 0;
        other.since_ = 0;
    }
    return *this;
}

GrowableBytes::~GrowableBytes() {
    if (block_ != nullptr) {
        block_->release();
    }
    if (spare_ != nullptr) {
        spare_->release();
    }
}

std::size_t GrowableBytes::items_share(std::size_t content) const noexcept {
    const std::size_t cut = begin_ - since_;
    if (asked_ == 0 || cut == 0) return 0;
    // Per mille of the bytes cut, at most two bytes per byte: a field array takes 4 + 12 bytes
    // per field, and the stream keeps one beside its bytes only while the frame's SOHs are at
    // most one per 8 bytes.
    const std::size_t per_mille =
        asked_ >= std::numeric_limits<std::size_t>::max() / 1000 ? MAX_SHARE : std::min(MAX_SHARE, asked_ * 1000 / cut);
    return content / 1000 * per_mille + content % 1000 * per_mille / 1000;
}

void GrowableBytes::append_slow(ByteView bytes) {
    const std::size_t live = end_ - begin_;
    if (bytes.size() > std::numeric_limits<std::size_t>::max() - live) {
        throw std::bad_alloc();
    }
    const std::size_t needed = live + bytes.size();
    // Room for the content and what its items will keep beside it (take_behind), judged by
    // what the items cut from this block asked for per byte. Example: a stream fed 64 KiB chunks
    // of 150-byte messages of 15 fields is asked for about 1.2 bytes of field arrays per byte,
    // so its block settles at 256 KiB rather than 128 KiB, and no message's fields are allocated.
    const std::size_t share = items_share(needed);
    const std::size_t wanted = share > std::numeric_limits<std::size_t>::max() - needed ? needed : needed + share;
    const bool block_shared = block_ != nullptr && block_->is_shared();

    if (block_ != nullptr && !block_shared) {
        // No item holds the block, so the room lent above the floor is free again. Appended in
        // place when that leaves the items' share behind, else compacted if worth it.
        floor_ = block_->capacity;
        asked_ = 0;
        since_ = begin_;
        if (bytes.size() <= room_behind() && room_behind() - bytes.size() >= share) {
            std::memcpy(block_->bytes() + end_, bytes.data(), bytes.size());
            end_ += bytes.size();
            return;
        }
        // The consumed front may be reused only while no item holds the block (items point into
        // it, and into the room above the floor), and is worth a move only when it is at least
        // as large as the live tail: otherwise a run of tiny feeds behind a large pending frame
        // would move that frame again and again.
        if (wanted <= block_->capacity && begin_ >= live) {
            std::uint8_t* base = block_->bytes();
            if (live != 0) {
                std::memmove(base, base + begin_, live);
            }
            std::memcpy(base + live, bytes.data(), bytes.size());
            begin_ = 0;
            end_ = needed;
            since_ = 0;
            return;
        }
    }

    // Other storage for the unconsumed tail: the spare if nothing holds it any more and it is
    // large enough, else a new block. Nothing changes before the allocation has succeeded.
    detail::Block* target = nullptr;
    if (spare_ != nullptr && !spare_->is_shared() && spare_->capacity >= wanted) {
        target = spare_;
        spare_ = nullptr;
    } else if (block_shared) {
        // A block that items hold is left behind, not outgrown: its successor is sized from
        // what moves into it. Streaming 64 KiB chunks with every message kept, blocks then stay
        // near twice a chunk and its items' share instead of doubling towards the 1 MiB slack
        // cap, and the unused end of the last block, which the kept messages pin, stays small.
        target = detail::Block::allocate(grown_capacity(std::min(capacity(), wanted), wanted));
    } else {
        // A block reused from here on: a quarter more than the share, since chunks differ in
        // their fields, so that a later chunk's share still fits.
        const std::size_t room = share / 4 > std::numeric_limits<std::size_t>::max() - wanted ? wanted : wanted + share / 4;
        target = detail::Block::allocate(grown_capacity(capacity(), room));
    }
    if (live != 0) {
        std::memcpy(target->bytes(), block_->bytes() + begin_, live);
    }
    std::memcpy(target->bytes() + live, bytes.data(), bytes.size());

    // A block that items still hold may come free soon: keep it as the spare. One the buffer
    // held alone was too small or not worth compacting, so it goes now.
    if (block_shared) {
        if (spare_ != nullptr) {
            spare_->release();
        }
        spare_ = block_;
    } else if (block_ != nullptr) {
        block_->release();
    }
    block_ = target;
    begin_ = 0;
    end_ = needed;
    floor_ = target->capacity;
    asked_ = 0;
    since_ = 0;
}

SharedBytes GrowableBytes::split_front(std::size_t n) noexcept {
    SharedBytes front = share_front(n);
    consume_front(n);
    return front;
}

bool SideRoom::next_block() noexcept {
    // The block itself, when every item that had room in it is gone, else the spare.
    if (block_ != nullptr && !block_->is_shared()) {
        used_ = 0;
        return true;
    }
    if (spare_ != nullptr && !spare_->is_shared()) {
        std::swap(block_, spare_);
        used_ = 0;
        return true;
    }
    detail::Block* fresh = nullptr;
    try {
        // The bytes follow a header of two words, so the room is eight-byte aligned.
        fresh = detail::Block::allocate(SIDE_BLOCK);
    } catch (const std::bad_alloc&) {
        return false;  // nothing changed: the items' room stays as it is
    }
    if (spare_ != nullptr) spare_->release();
    spare_ = block_;
    block_ = fresh;
    used_ = 0;
    return true;
}


}  // namespace kavlo::message
