// The message stream: cuts messages and garble, in stream order, off a growing buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/tokenizer.hpp"

namespace kavlo::message {

inline constexpr std::size_t DEFAULT_MAX_FRAME_SIZE = 1048576;

struct StreamGarble {
    SharedBytes bytes;  // never empty
    GarbledReason reason;
};

using StreamItem = std::variant<RawMessage, StreamGarble>;

// A frame checked and left unsplit (FrameSelect): its bytes, valid until the stream is next
// called or fed.
struct PassedFrame {
    ByteView bytes;
};

using SelectedItem = std::variant<RawMessage, StreamGarble, PassedFrame>;

// Not thread-safe: one caller at a time. Items share the buffer's storage and stay valid and
// unchanged after further feeds and after the stream is gone.
class MessageStream {
public:
    explicit MessageStream(Tokenizer tokenizer) noexcept;  // allocates nothing

    // Appends a copy of `data`; scans nothing. On std::bad_alloc the stream is unchanged.
    void feed(ByteView data);

    // At most one item, or nothing while more input is needed. On std::bad_alloc the stream
    // is unchanged and the same item comes out of the next call.
    std::optional<StreamItem> next_message();

    // next_message for a reader that keeps only some messages: a frame that the one pass takes
    // and `select` refuses is a PassedFrame, checked as every frame is but not split. A frame the
    // one pass declines goes to the scanner and comes out split, as from next_message, so the
    // items (and their garble) are those next_message gives, some messages passed over.
    std::optional<SelectedItem> next_selected(const FrameSelect& select);

    // Two-phase form of next_message, for callers that must do fallible work (such as making
    // a Python object) before an item leaves the buffer: `peek` builds the next item with the
    // buffer's content unchanged; `commit` then drops exactly that item's bytes from the front.
    // Nothing may touch the stream between the two. A message's field array goes in the room
    // of the buffer's block behind the content, when there is enough (GrowableBytes::take_behind),
    // so a peek that is never committed leaves that room used until the block is free again.
    struct Pending {
        StreamItem item;
        std::size_t length;  // bytes the item covers at the buffer's front
    };
    std::optional<Pending> peek();
    void commit(const Pending& pending) noexcept {
        buffer_.consume_front(pending.length);
        awaited_ = 0;  // a new front
    }

    // The common case of peek and commit in one call, for callers that give each message its
    // final home (a Python object) before it leaves the buffer: when the one pass takes the
    // front, `place(RawMessage&&)` gets the message and says whether it took it; only then does
    // the message leave the buffer. `refused` (place said no, as on a failed allocation: the
    // message is dropped and the next call gives the same one) and `declined` (the one pass left
    // the front to the scanner: call peek_declined next, with nothing between) take nothing.
    enum class Take { taken, refused, declined };
    template <class Place>
    Take take_message(Place&& place) {
        const ByteView content = buffer_.view();
        if (content.size() < awaited_) [[unlikely]] return Take::declined;
        FieldArray fields;
        const FieldRoom room{&buffer_, buffer_.capacity() >= SideRoom::FROM_BLOCK ? &side_ : nullptr};
        const std::size_t length = tokenizer_.check_and_split(content, scanner_.max_frame_size, fields, room, &awaited_);
        if (length == 0) [[unlikely]] return Take::declined;
        if (!place(RawMessage(buffer_.share_front(length), std::move(fields)))) [[unlikely]] return Take::refused;
        buffer_.consume_front(length);
        awaited_ = 0;
        return Take::taken;
    }
    // peek for a front that take_message has just declined: the scanner's item, or nothing.
    std::optional<Pending> peek_declined();

    // The bytes fed and not yet handed out.
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    Tokenizer tokenizer_;
    GrowableBytes buffer_;
    // Field arrays of messages whose block (of at least SideRoom::FROM_BLOCK bytes) has no room
    // behind its content: a stream fed in one large piece has a block of exactly that piece
    // until its next feed.
    SideRoom side_;
    Scanner scanner_;
    // The buffered size below which the one pass declines the front again (check_and_split's
    // `awaited`); only a commit changes the front, and then this goes back to 0.
    std::size_t awaited_ = 0;
};

}  // namespace kavlo::message
