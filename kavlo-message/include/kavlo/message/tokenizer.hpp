// The field tokenizer: splits a frame into fields, honouring length-counted data fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"

namespace kavlo::message {

// Every length tag of the public FIX repository and a few newer ones, ascending.
extern const std::array<std::uint32_t, 83> DEFAULT_LENGTH_TAGS;

// Strictly ascending, never holds 0, always holds every default. Beside the array it keeps a
// 1024-entry summary of the entries' low ten bits, derived from the array and never changed:
// a zero entry proves a tag absent, so the tokenizer's fast path reaches the search only for
// tags that share those bits with an entry. One byte per entry makes the test a mask and a
// byte compare, where a bit per entry would also need a shift and a bit test.
class LengthTagSet {
public:
    explicit LengthTagSet(std::vector<std::uint32_t> sorted_unique) noexcept;

    // Tags below the smallest entry are answered with one comparison, others by binary search.
    bool contains(std::uint32_t tag) const noexcept;
    // False only for tags that are certainly absent.
    bool may_contain(std::uint32_t tag) const noexcept {
        return summary_[tag & (SUMMARY_SIZE - 1)] != 0;
    }
    const std::vector<std::uint32_t>& tags() const noexcept { return tags_; }

private:
    static constexpr std::size_t SUMMARY_SIZE = 1024;

    std::vector<std::uint32_t> tags_;
    std::array<std::uint8_t, SUMMARY_SIZE> summary_{};
};

struct TokenizeGarbled {
    GarbledReason reason;
};
struct TokenizeIncomplete {};
struct TrailingBytes {
    std::uint64_t frame_length;  // length of the valid frame at the input's start
};
struct TooLargeToIndex {};

using TokenizeError = std::variant<TokenizeGarbled, TokenizeIncomplete, TrailingBytes, TooLargeToIndex>;

// The working array of one split. Entries are written here first and then copied, at their
// exact number, into the message's own array. The first INLINE_FIELDS entries live inside the
// object, so splitting a common frame into a scratch array on the stack allocates nothing.
class FieldScratch {
public:
    static constexpr std::size_t INLINE_FIELDS = 128;

    FieldScratch() noexcept {}
    FieldScratch(const FieldScratch&) = delete;
    FieldScratch& operator=(const FieldScratch&) = delete;

    std::span<const RawField> fields() const noexcept { return {data_, size_}; }

    // For the split: the array, its room, and growth that keeps the first `used` entries.
    RawField* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void set_size(std::size_t size) noexcept { size_ = size; }
    void reserve_more(std::size_t used, std::size_t need);  // throws std::bad_alloc

private:
    RawField inline_[INLINE_FIELDS];  // left unset: written before it is read
    std::unique_ptr<RawField[]> heap_;
    RawField* data_ = inline_;
    std::size_t capacity_ = INLINE_FIELDS;
    std::size_t size_ = 0;
};

// Room that a split may borrow for its field array instead of allocating one: the room behind
// the content of `behind`'s block (GrowableBytes::take_behind), which the holder of the
// message's bytes keeps alive, else room in `side` (a reference on the side block for each
// array), else the array is allocated.
struct FieldRoom {
    GrowableBytes* behind = nullptr;
    SideRoom* side = nullptr;
};

// Asked by the one pass about each frame it has checked, before the split: whether to split it.
// `frame` is the whole frame, valid during the call only. A reader that keeps only some messages
// can leave the others unsplit (their check is made all the same).
struct FrameSelect {
    bool (*split)(const void* context, ByteView frame) noexcept = nullptr;
    const void* context = nullptr;
};

class Tokenizer {
public:
    // The scanner limit of `tokenize`: the largest offset a RawField can hold.
    static constexpr std::uint64_t MAX_INDEXABLE_FRAME = 4294967295u;

    // The defaults plus `extra` (any order; zeros dropped, duplicates merged). Throws only
    // std::bad_alloc.
    static Tokenizer with_extra_length_tags(std::span<const std::uint32_t> extra);

    const LengthTagSet& length_tags() const noexcept { return length_tags_; }

    // Fields of `frame` (at most 4294967295 bytes) in order, in one forward pass. Throws only
    // std::bad_alloc, and InternalError for a longer frame.
    RawFields tokenize_fields(ByteView frame) const;
    // The same fields, written into `scratch` (replacing what it held) and viewed from there.
    std::span<const RawField> tokenize_fields(ByteView frame, FieldScratch& scratch) const;
    // A message of `bytes` (one whole frame) with its fields at their exact number.
    RawMessage make_message(SharedBytes bytes) const;

    // The check and the split of a frame at the front of `buffer` in one pass. When it can show
    // that Scanner{max_frame_size}.scan(buffer) gives a Frame, it writes that frame's fields (as
    // tokenize_fields gives them) and returns the frame's length; otherwise it returns 0, changes
    // nothing, and the scanner decides. It declines frames under 21 bytes, with a BodyLength of
    // eight digits or more, or longer than 4 KiB, and every buffer the scanner does not take
    // whole. Throws only std::bad_alloc.
    std::size_t check_and_split(ByteView buffer, std::uint64_t max_frame_size, FieldScratch& scratch) const;
    // Into an array of the fields' exact number, in `room` when it gives some. On a decline,
    // `awaited` (when given) says for a caller that polls a growing buffer when to ask again:
    // while the buffer is shorter than that, with the same front, the answer is the same (the
    // largest size_t: it never changes until the front does); 0 when that is not known. Example:
    // a buffer of 40 bytes holding the header of a frame of 150 gives 150. With `select`, a
    // frame taken that select->split refuses keeps `fields` empty (a taken frame has at least
    // three fields, so the emptiness tells), and its length is returned all the same.
    std::size_t check_and_split(ByteView buffer, std::uint64_t max_frame_size, FieldArray& fields,
                                const FieldRoom& room = {}, std::size_t* awaited = nullptr,
                                const FrameSelect* select = nullptr) const;

    // Checks that `input` is exactly one valid frame and splits it. The message takes over the
    // buffer itself; on an error the buffer is released. Throws only std::bad_alloc.
    std::variant<RawMessage, TokenizeError> tokenize(SharedBytes input) const;

private:
    explicit Tokenizer(LengthTagSet tags) noexcept : length_tags_(std::move(tags)) {}

    LengthTagSet length_tags_;
};

// The SIMD kernel this process splits and sums with: "scalar", "sse2" or "avx2". Chosen once,
// from the CPU, unless the build forces one.
const char* active_kernel_name() noexcept;
// The kernel the build forces, or null when the CPU decides.
const char* forced_kernel_name() noexcept;

}  // namespace kavlo::message
