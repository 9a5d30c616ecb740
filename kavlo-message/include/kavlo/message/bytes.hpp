// Byte storage: shared immutable buffers and the owned growable buffer they are cut from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kavlo::message {

// A read-only (start, length) view. Views never own; they are valid while their storage lives.
using ByteView = std::span<const std::uint8_t>;

namespace detail {

// One allocation holds this header immediately followed by `capacity` bytes.
// `holders` counts every SharedBytes and GrowableBytes that refers to the block.
struct Block {
    std::atomic<std::size_t> holders;
    std::size_t capacity;

    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }

    // Throws std::bad_alloc; the new block has one holder.
    static Block* allocate(std::size_t capacity);
    void retain() noexcept { holders.fetch_add(1, std::memory_order_relaxed); }
    // Frees the block when the last holder goes. acq_rel: every holder's reads of the bytes
    // happen before the block is freed.
    void release() noexcept {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) [[unlikely]] destroy();
    }
    void destroy() noexcept;  // out of line: the last holder's free
    bool is_shared() const noexcept { return holders.load(std::memory_order_acquire) > 1; }
};
static_assert(sizeof(Block) % 8 == 0, "the bytes behind a block's header are eight-byte aligned");

}  // namespace detail

// Shared immutable byte buffer: a handle on a range of a block whose bytes never change while
// any handle refers to them. Copying a handle shares the block; the last handle frees it.
class SharedBytes {
public:
    // Handles are copied, moved and dropped on every item's way out of a stream, so these
    // stay inline.
    SharedBytes() noexcept = default;
    SharedBytes(const SharedBytes& other) noexcept
        : block_(other.block_), data_(other.data_), size_(other.size_) {
        if (block_ != nullptr) block_->retain();
    }
    SharedBytes(SharedBytes&& other) noexcept : block_(other.block_), data_(other.data_), size_(other.size_) {
        other.block_ = nullptr;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    SharedBytes& operator=(const SharedBytes& other) noexcept;
    SharedBytes& operator=(SharedBytes&& other) noexcept;
    ~SharedBytes() {
        if (block_ != nullptr) block_->release();
    }

    // A new block holding a copy of `bytes`. Throws std::bad_alloc.
    static SharedBytes copy_of(ByteView bytes);

    // Adopts one holder reference on `block` that the caller already took.
    static SharedBytes adopt(detail::Block* block, const std::uint8_t* data, std::size_t size) noexcept {
        SharedBytes result;
        result.block_ = block;
        result.data_ = data;
        result.size_ = size;
        return result;
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    ByteView view() const noexcept { return {data_, size_}; }

    // A handle on bytes [offset, offset + length) of this one, sharing its block.
    // The range must lie inside this buffer (InternalError otherwise).
    SharedBytes sub(std::size_t offset, std::size_t length) const;

    // The block this buffer lives in, for tests and accounting; null for an empty handle.
    const detail::Block* block() const noexcept { return block_; }

private:
    detail::Block* block_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Owned growable byte buffer: the unconsumed content is [begin, end) of its block.
// The front can be split off into SharedBytes without copying; the split bytes are never
// moved or overwritten afterwards, because the buffer only reuses its block's space when
// it is the block's sole holder. A block left behind while items still held it is kept as
// a spare and taken back once they let go, so a consumer that keeps its latest item a little
// longer still reaches a steady state without allocating.
//
// The top of the block, [floor, capacity), holds what items keep beside their bytes (a
// message's field array): take_behind hands out room there, top down, and appends fill only
// [end, floor). Like the items' bytes, that room is given back only when the buffer holds the
// block alone, so it never moves or changes while an item may read it. What was asked of it
// sizes the next block, so that it holds the next content's items' share as well.
class GrowableBytes {
public:
    GrowableBytes() noexcept = default;  // allocates nothing
    GrowableBytes(const GrowableBytes&) = delete;
    GrowableBytes& operator=(const GrowableBytes&) = delete;
    GrowableBytes(GrowableBytes&& other) noexcept;
    GrowableBytes& operator=(GrowableBytes&& other) noexcept;
    ~GrowableBytes();

    // Appends a copy of `bytes`, which must not point into this buffer's content or the room
    // behind it (bytes of items cut from it are fine). Throws std::bad_alloc, leaving the
    // content as it was. Bytes behind the content are never shared, so writing there is safe
    // even while items hold the block.
    void append(ByteView bytes) {
        if (bytes.size() <= room_behind()) {
            if (!bytes.empty()) {
                std::memcpy(block_->bytes() + end_, bytes.data(), bytes.size());
                end_ += bytes.size();
            }
            return;
        }
        append_slow(bytes);
    }

    // Cuts the first `n` bytes (n <= size()) off into a shared buffer. Allocates nothing.
    // It is share_front followed by consume_front.
    SharedBytes split_front(std::size_t n) noexcept;

    // The two halves of split_front, for callers that must do fallible work in between:
    // share the first `n` bytes without consuming them, then drop them from the content.
    SharedBytes share_front(std::size_t n) const noexcept {
        n = n < size() ? n : size();  // callers never ask for more; never hand out bytes past the content
        if (n == 0) return SharedBytes();
        block_->retain();
        return SharedBytes::adopt(block_, block_->bytes() + begin_, n);
    }
    void consume_front(std::size_t n) noexcept { begin_ += n < size() ? n : size(); }

    ByteView view() const noexcept {
        if (block_ == nullptr) return {};
        return {block_->bytes() + begin_, end_ - begin_};
    }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return end_ == begin_; }
    // Bytes of the current block, 0 without one.
    std::size_t capacity() const noexcept { return block_ == nullptr ? 0 : block_->capacity; }

    // `size` bytes, four-byte aligned, at the top of the current block's room behind the
    // content, for an item cut from the front to keep beside its bytes (its handle keeps the
    // block); null when the room is shorter. Allocates nothing and leaves the content alone.
    std::uint8_t* take_behind(std::size_t size) noexcept {
        asked_ += size;
        if (block_ == nullptr || floor_ - end_ < size) return nullptr;
        const std::size_t at = (floor_ - size) & ~std::size_t{3};
        if (at < end_) return nullptr;
        floor_ = at;
        return block_->bytes() + at;
    }

private:
    std::size_t room_behind() const noexcept { return block_ == nullptr ? 0 : floor_ - end_; }
    void append_slow(ByteView bytes);  // cold path of append: compacts or moves to a new block
    // What the items of `content` bytes are expected to ask take_behind for.
    std::size_t items_share(std::size_t content) const noexcept;
    static constexpr std::size_t MAX_SHARE = 2000;  // per mille of the content

    detail::Block* block_ = nullptr;
    detail::Block* spare_ = nullptr;  // a retired block, reused once nothing else holds it
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t floor_ = 0;  // end_ <= floor_ <= capacity: what take_behind handed out lies above
    std::size_t asked_ = 0;  // what take_behind was asked for since the block was last free, given or not
    std::size_t since_ = 0;  // begin_ when the block was last free: asked_ is for [since_, begin_)
};

// Side room for what items keep beside their bytes when the buffer's block has none behind its
// content (a stream fed in one large piece, whose only block is exactly that piece): blocks of
// SIDE_BLOCK bytes, handed out bottom up, eight-byte aligned. Each piece handed out comes with a
// holder reference on its block, which the item gives back when it goes; a block nothing else
// holds any more is reused from its start, and the last one before it is kept as a spare, so a
// consumer that keeps its latest item or two reaches a steady state without allocating.
class SideRoom {
public:
    static constexpr std::size_t SIDE_BLOCK = 16384;
    // The storage block's size from which its items go here when it has no room for them. A
    // smaller block is a chunk's or a small feed's, whose few items' fields are allocated on
    // their own: a side block's unused end would cost a kept message more than that does.
    static constexpr std::size_t FROM_BLOCK = std::size_t{1} << 20;

    SideRoom() noexcept = default;  // allocates nothing
    SideRoom(const SideRoom&) = delete;
    SideRoom& operator=(const SideRoom&) = delete;
    SideRoom(SideRoom&& other) noexcept : block_(other.block_), spare_(other.spare_), used_(other.used_) {
        other.block_ = nullptr;
        other.spare_ = nullptr;
        other.used_ = 0;
    }
    SideRoom& operator=(SideRoom&& other) noexcept {
        if (this != &other) {
            SideRoom old(std::move(*this));
            block_ = other.block_;
            spare_ = other.spare_;
            used_ = other.used_;
            other.block_ = nullptr;
            other.spare_ = nullptr;
            other.used_ = 0;
        }
        return *this;
    }
    ~SideRoom() {
        if (block_ != nullptr) block_->release();
        if (spare_ != nullptr) spare_->release();
    }

    // `size` bytes (at most SIDE_BLOCK), eight-byte aligned, and in `holder` their block with a
    // reference taken for the caller; null when `size` is larger or no block can be allocated.
    std::uint8_t* take(std::size_t size, detail::Block*& holder) noexcept {
        const std::size_t rounded = (size + 7) & ~std::size_t{7};
        if (block_ == nullptr || SIDE_BLOCK - used_ < rounded) [[unlikely]] {
            if (rounded > SIDE_BLOCK || !next_block()) return nullptr;
        }
        std::uint8_t* at = block_->bytes() + used_;
        used_ += rounded;
        block_->retain();
        holder = block_;
        return at;
    }

private:
    bool next_block() noexcept;  // a free block to hand out from its start; false when none can be had

    detail::Block* block_ = nullptr;
    detail::Block* spare_ = nullptr;  // the block before, reused once nothing else holds it
    std::size_t used_ = 0;
};

}  // namespace kavlo::message
