// The message stream: scans the buffer's front and cuts one message or garble off it per call.
#include "kavlo/message/stream.hpp"

#include <utility>

#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

MessageStream::MessageStream(Tokenizer tokenizer) noexcept
    : tokenizer_(std::move(tokenizer)), scanner_{DEFAULT_MAX_FRAME_SIZE} {}

void MessageStream::feed(ByteView data) {
    buffer_.append(data);
}

// With the byte handles inline, GCC follows the move of a garble item into the variant down the
// message alternative's branch and reports its field array as maybe uninitialized (seen with
// -O3 and the sanitizers). That branch never runs for a garble; the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<MessageStream::Pending> MessageStream::peek() {
    const ByteView content = buffer_.view();
    // A frame the one pass takes is checked and split at once; the scanner decides the rest.
    // While the pass has said it declines the front until more bytes are there, polling goes
    // straight to the scanner: a frame fed a byte at a time costs the header work once a call.
    if (content.size() >= awaited_) [[likely]] {
        FieldArray fields;
        const FieldRoom room{&buffer_, buffer_.capacity() >= SideRoom::FROM_BLOCK ? &side_ : nullptr};
        const std::size_t length = tokenizer_.check_and_split(content, scanner_.max_frame_size, fields, room, &awaited_);
        if (length != 0) [[likely]] return Pending{RawMessage(buffer_.share_front(length), std::move(fields)), length};
    }
    return peek_declined();
}

std::optional<MessageStream::Pending> MessageStream::peek_declined() {
    const ByteView content = buffer_.view();
    const ScanOutcome outcome = scanner_.scan(content);
    if (const auto* frame = std::get_if<Frame>(&outcome)) {
        const std::size_t length = frame->info.frame.size();
        if (length == 0 || length > content.size() || frame->info.frame.data() != content.data()) {
            throw InternalError("MessageStream: frame outside the buffer");
        }
        SharedBytes bytes = buffer_.share_front(length);
        // The only fallible step; on std::bad_alloc `bytes` is released and nothing changed.
        return Pending{tokenizer_.make_message(std::move(bytes)), length};
    }
    if (const auto* garbled = std::get_if<Garbled>(&outcome)) {
        if (garbled->skip == 0 || garbled->skip > content.size()) {
            throw InternalError("MessageStream: garble skip outside the buffer");
        }
        const auto length = static_cast<std::size_t>(garbled->skip);
        return Pending{StreamGarble{buffer_.share_front(length), garbled->reason}, length};
    }
    return std::nullopt;
}

std::optional<SelectedItem> MessageStream::next_selected(const FrameSelect& select) {
    const ByteView content = buffer_.view();
    if (content.size() >= awaited_) [[likely]] {
        FieldArray fields;
        const FieldRoom room{&buffer_, buffer_.capacity() >= SideRoom::FROM_BLOCK ? &side_ : nullptr};
        const std::size_t length =
            tokenizer_.check_and_split(content, scanner_.max_frame_size, fields, room, &awaited_, &select);
        if (length != 0) [[likely]] {
            if (fields.size() == 0) {
                // The bytes stay where they are until the buffer is next fed.
                buffer_.consume_front(length);
                awaited_ = 0;
                return SelectedItem{PassedFrame{content.first(length)}};
            }
            std::optional<SelectedItem> item{SelectedItem{RawMessage(buffer_.share_front(length), std::move(fields))}};
            buffer_.consume_front(length);
            awaited_ = 0;
            return item;
        }
    }
    std::optional<Pending> pending = peek_declined();
    if (!pending) return std::nullopt;
    commit(*pending);
    if (auto* message = std::get_if<RawMessage>(&pending->item)) return SelectedItem{std::move(*message)};
    return SelectedItem{std::move(std::get<StreamGarble>(pending->item))};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<StreamItem> MessageStream::next_message() {
    // A front the pass has declined until more bytes are there goes to the scanner at once: a
    // frame fed a byte at a time polls it once a byte.
    if (buffer_.size() >= awaited_) [[likely]] {
        std::optional<StreamItem> item;
        const Take took = take_message([&](RawMessage&& message) {
            item.emplace(std::in_place_type<RawMessage>, std::move(message));
            return true;
        });
        if (took == Take::taken) [[likely]] return item;
    }
    std::optional<Pending> pending = peek_declined();
    if (!pending) {
        return std::nullopt;
    }
    commit(*pending);
    return std::move(pending->item);
}

}  // namespace kavlo::message
