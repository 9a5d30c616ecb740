// Fuzz target for the message stream, driven by an operation script decoded from the input and
// checked against one feed of all the bytes, the scanner model and Tokenizer::tokenize.
//
// Input layout: [script length s][tag choice][s script bytes][data bytes...]. Each script byte
// is an operation (low three bits) and an argument (high five bits).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "invariants.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "reference_model.hpp"

namespace {

using namespace kavlo::message;
namespace model = kavlo::fuzz::model;
using kavlo::fuzz::ExactBytes;
using kavlo::fuzz::same_bytes;

struct Cut {
    std::size_t offset;  // in the whole byte stream
    std::size_t length;
    bool message;
    friend bool operator==(const Cut&, const Cut&) = default;
};

// An item held by the test, with the copy of its bytes taken when it came out.
struct Held {
    StreamItem item;
    std::vector<std::uint8_t> snapshot;
    RawFields fields;  // a message's, as it came out (its array may live in the stream's block)
};

ByteView bytes_of(const StreamItem& item) {
    if (const auto* message = std::get_if<RawMessage>(&item)) return message->bytes().view();
    return std::get<StreamGarble>(item).bytes.view();
}

class Run {
public:
    Run(const Tokenizer& tokenizer, ByteView data) : tokenizer_(tokenizer), data_(data), stream_(std::in_place, tokenizer) {}

    bool alive() const noexcept { return stream_.has_value(); }
    std::size_t fed() const noexcept { return fed_; }
    const std::vector<Cut>& cuts() const noexcept { return cuts_; }

    void feed(std::size_t length) {
        length = std::min(length, data_.size() - fed_);
        // Each chunk gets its own exact-size block, so the stream's copy is checked for overreads.
        const ExactBytes chunk(data_.data() + fed_, length);
        stream_->feed(chunk.view());
        fed_ += length;
        check_buffered();
    }

    bool take(bool hold) {
        std::optional<StreamItem> item = stream_->next_message();
        if (!item) return false;
        accept(std::move(*item), hold);
        return true;
    }

    bool peek_and_commit(bool hold) {
        const std::optional<MessageStream::Pending> first = stream_->peek();
        const std::optional<MessageStream::Pending> second = stream_->peek();
        KAVLO_FUZZ_CHECK(first.has_value() == second.has_value());
        check_buffered();  // peeking changes nothing
        if (!first) return false;
        KAVLO_FUZZ_CHECK(first->length == second->length && same_bytes(bytes_of(first->item), bytes_of(second->item)));
        KAVLO_FUZZ_CHECK(first->length == bytes_of(first->item).size());
        stream_->commit(*first);
        accept(std::move(first->item), hold);
        return true;
    }

    void drain(bool hold) {
        while (take(hold)) {
        }
        // After a drain the front is an unfinished frame, never more than the frame limit.
        KAVLO_FUZZ_CHECK(stream_->buffered() < DEFAULT_MAX_FRAME_SIZE);
        KAVLO_FUZZ_CHECK(!stream_->next_message().has_value());
    }

    void drop(std::size_t which) {
        if (held_.empty()) return;
        which %= held_.size();
        check_held(held_[which]);
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(which));
    }

    void destroy() { stream_.reset(); }

    void check_all_held() const {
        for (const Held& held : held_) check_held(held);
    }

private:
    void check_buffered() const { KAVLO_FUZZ_CHECK(stream_->buffered() == fed_ - consumed_); }

    static void check_held(const Held& held) {
        KAVLO_FUZZ_CHECK(same_bytes(bytes_of(held.item), ByteView(held.snapshot)));
        if (const auto* message = std::get_if<RawMessage>(&held.item)) KAVLO_FUZZ_CHECK(message->fields() == held.fields);
    }

    void accept(StreamItem item, bool hold) {
        const ByteView bytes = bytes_of(item);
        KAVLO_FUZZ_CHECK(!bytes.empty() && bytes.size() <= fed_ - consumed_);
        KAVLO_FUZZ_CHECK(same_bytes(bytes, data_.subspan(consumed_, bytes.size())));

        // The item is exactly what the scanner model decides for the buffered bytes.
        const model::Outcome expected = model::scan(data_.data() + consumed_, fed_ - consumed_, DEFAULT_MAX_FRAME_SIZE);
        KAVLO_FUZZ_CHECK(expected.length == bytes.size());
        if (const auto* message = std::get_if<RawMessage>(&item)) {
            KAVLO_FUZZ_CHECK(expected.kind == model::Kind::frame);
            const auto tokenized = tokenizer_.tokenize(SharedBytes::copy_of(bytes));
            KAVLO_FUZZ_CHECK(std::get<RawMessage>(tokenized).fields() == message->fields());
            // The stream's split (the one pass, or the scanner's frame split after it) is the model's.
            KAVLO_FUZZ_CHECK(message->fields() == model::split(bytes.data(), bytes.size(), tokenizer_.length_tags().tags()));
        } else {
            KAVLO_FUZZ_CHECK(expected.kind == model::Kind::garbled);
            KAVLO_FUZZ_CHECK(std::get<StreamGarble>(item).reason == expected.reason);
            kavlo::fuzz::check_garble_holds_no_begin(bytes);
        }

        cuts_.push_back({consumed_, bytes.size(), std::holds_alternative<RawMessage>(item)});
        consumed_ += bytes.size();
        check_buffered();
        if (hold) {
            RawFields fields;
            if (const auto* message = std::get_if<RawMessage>(&item)) fields.assign(message->fields().begin(), message->fields().end());
            held_.push_back({std::move(item), kavlo::fuzz::copy_of(bytes), std::move(fields)});
        }
    }

    const Tokenizer& tokenizer_;
    ByteView data_;
    std::optional<MessageStream> stream_;
    std::size_t fed_ = 0;
    std::size_t consumed_ = 0;
    std::vector<Cut> cuts_;
    std::vector<Held> held_;
};

// Every valid frame outside an accepted message came out, wherever the chunks fell.
void check_recovered(ByteView data, const std::vector<Cut>& cuts) {
    std::vector<kavlo::fuzz::Piece> pieces;
    for (const Cut& cut : cuts) pieces.push_back({cut.offset, cut.length, cut.message});
    kavlo::fuzz::check_valid_frames_recovered(data.data(), data.size(), pieces, DEFAULT_MAX_FRAME_SIZE);
}

std::vector<Cut> messages_of(const std::vector<Cut>& cuts) {
    std::vector<Cut> messages;
    for (const Cut& cut : cuts) {
        if (cut.message) messages.push_back(cut);
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    kavlo::fuzz::ControlReader control(raw, size);
    const std::size_t script_length = std::min<std::size_t>(control.byte(), size < 2 ? 0 : size - 2);
    const std::uint8_t tag_choice = control.byte();
    const std::size_t header = std::min<std::size_t>(size, 2 + script_length);
    const ExactBytes input(raw, size);
    const std::span<const std::uint8_t> script = input.view().subspan(std::min<std::size_t>(size, 2), script_length);
    const ByteView data = input.view().subspan(header);

    std::vector<std::uint32_t> extra;
    if (tag_choice & 1) extra = {9000, 96};
    const Tokenizer tokenizer = Tokenizer::with_extra_length_tags(extra);

    // The reference: every byte in one feed, then drained.
    Run whole(tokenizer, data);
    whole.feed(data.size());
    whole.drain(false);
    check_recovered(data, whole.cuts());

    Run run(tokenizer, data);
    for (const std::uint8_t op : script) {
        const unsigned arg = op >> 3;
        switch (op & 7) {
            case 0:
            case 1: run.feed(arg + 1); break;
            case 2: run.feed(std::size_t{1} << (arg % 16)); break;
            case 3: run.take(arg & 1); break;
            case 4: run.drain(arg & 1); break;
            case 5: run.peek_and_commit(arg & 1); break;
            case 6: run.drop(arg); break;
            case 7:
                if (arg < 4) {
                    run.destroy();
                } else {
                    run.feed(0);
                }
                break;
        }
        if (!run.alive()) break;
    }

    if (run.alive()) {
        run.feed(data.size());
        run.drain(true);
        check_recovered(data, run.cuts());
        // However the bytes arrived, the same messages come out at the same places, and the
        // garble between them covers the same bytes.
        KAVLO_FUZZ_CHECK(messages_of(run.cuts()) == messages_of(whole.cuts()));
        const std::size_t run_end = run.cuts().empty() ? 0 : run.cuts().back().offset + run.cuts().back().length;
        const std::size_t whole_end = whole.cuts().empty() ? 0 : whole.cuts().back().offset + whole.cuts().back().length;
        KAVLO_FUZZ_CHECK(run_end == whole_end);
        run.destroy();
    } else {
        // Cut short: what did come out is a leading part of the reference's messages.
        const std::vector<Cut> early = messages_of(run.cuts());
        const std::vector<Cut> all = messages_of(whole.cuts());
        KAVLO_FUZZ_CHECK(early.size() <= all.size() && std::equal(early.begin(), early.end(), all.begin()));
    }
    // Held items keep their bytes after the stream is gone.
    run.check_all_held();
    return 0;
}
