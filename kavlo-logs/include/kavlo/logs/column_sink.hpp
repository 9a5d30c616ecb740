// The log engine's sink for tables: records straight into batches of column buffers, in a byte window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kavlo/logs/column_batch.hpp"
#include "kavlo/logs/engine.hpp"
#include "kavlo/logs/filter.hpp"
#include "kavlo/logs/filter_prefix.hpp"
#include "kavlo/message/framing.hpp"

namespace kavlo::columns {

// Fills batches of `batch_size` rows from the engine's records, with no Python object per
// record or value. Only records whose input offset lies in [window_start, window_end) count:
// that is how one byte range of a file keeps exactly its own records, though its reader starts
// a little before the range (at the line holding its first prefix) and reads on past its end
// (to finish the last frame that began in it). A garble or text record in the window is counted
// in the batch being filled; a message is a row of it when the filter keeps it (keep_only; the
// default keeps every one), and is passed over before any of its values is read otherwise; a
// repaired one is counted as well. A batch is closed when it holds `batch_size`
// rows, or earlier when the next message's values would not fit a string column's int32
// offsets. Never stops the engine: the sink's methods return true, or throw std::bad_alloc.
class ColumnsSink {
public:
    // With `groups`, rows follow the groups it asks for (group_columns.hpp); `prefix_format` reads
    // each message's prefix into `prefix_columns` (none: no parse).
    ColumnsSink(std::span<const std::uint32_t> tags, std::span<const Kind> kinds, std::size_t batch_size,
                std::int64_t window_start, std::int64_t window_end, std::optional<GroupLayouts> groups = std::nullopt,
                std::optional<kavlo::logs::PrefixFormat> prefix_format = kavlo::logs::PrefixFormat::Auto,
                PrefixColumns prefix_columns = {})
        : index_(tags),
          kinds_(kinds.begin(), kinds.end()),
          batch_size_(batch_size),
          window_start_(window_start),
          window_end_(window_end),
          groups_(groups ? std::make_unique<GroupRows>(std::move(*groups), tags) : nullptr),
          parser_(prefix_format.value_or(kavlo::logs::PrefixFormat::Auto)),
          parse_(prefix_format.has_value()),
          prefix_columns_(prefix_columns),
          batch_(new_batch()) {}

    bool message(std::uint64_t offset, ByteView prefix, kavlo::message::RawMessage&& message) {
        const std::optional<std::int64_t> at = counted(offset);
        if (!at) return true;
        if (!filter_.empty() && !filter_.keeps(message, kavlo::logs::LazyPrefixFields(prefix))) return true;
        if (groups_) return group_rows(*at, prefix, message);
        index_.match(message);
        if (batch_.rows() != 0 && (!batch_.has_room(index_) || !batch_.prefix_fits(prefix))) [[unlikely]] close_batch();
        batch_.add_message(*at, prefix, message, index_, parse_ ? &parser_ : nullptr);
        if (batch_.rows() == batch_size_) close_batch();
        return true;
    }

    // A frame the filter drops on its MsgType alone, passed over unsplit (frame_select).
    bool passed(std::uint64_t offset, ByteView) {
        counted(offset);
        return true;
    }

    // With pass_over (keep_only), the engine leaves unsplit the frames that the filter drops on
    // their MsgType alone (Filter::rejects_frame): such a message is no row, whatever its other fields.
    std::optional<kavlo::message::FrameSelect> frame_select() const noexcept {
        if (!pass_over_) return std::nullopt;
        return kavlo::message::FrameSelect{&split_frame, &filter_};
    }

    bool repaired(std::uint64_t offset, kavlo::message::RawMessage&& message, kavlo::logs::Repair) {
        if (!counted(offset)) return true;
        if (!filter_.empty() && !filter_.keeps(message, kavlo::logs::LazyPrefixFields(ByteView{}))) return true;
        if (groups_) {
            // Counted once, in the batch being filled when its rows begin; the totals are what count.
            batch_.add_repaired();
            return group_rows(static_cast<std::int64_t>(offset), ByteView{}, message);
        }
        // Counted in the batch that takes its row.
        index_.match(message);
        if (batch_.rows() != 0 && !batch_.has_room(index_)) [[unlikely]] close_batch();
        batch_.add_message(static_cast<std::int64_t>(offset), ByteView{}, message, index_, parse_ ? &parser_ : nullptr);
        batch_.add_repaired();
        if (batch_.rows() == batch_size_) close_batch();
        return true;
    }

    bool garble(std::uint64_t offset, ByteView, std::optional<kavlo::message::GarbledReason>) {
        if (counted(offset)) batch_.add_garble();
        return true;
    }

    bool text(std::uint64_t offset, ByteView) {
        if (counted(offset)) batch_.add_text();
        return true;
    }

    // Rows only for the messages this filter keeps; set before the first record. `pass_over`:
    // frames it drops on their MsgType alone need no split (frame_select), which the engine's
    // tokenizer allows unless it takes 8 or 9 for length tags.
    void keep_only(kavlo::logs::Filter filter, bool pass_over = false) noexcept {
        filter_ = std::move(filter);
        pass_over_ = pass_over && filter_.has_msg_type_gate();
    }

    // The batches closed since the last call, in order.
    std::vector<Batch> take_closed() { return std::exchange(closed_, {}); }

    // The batch being filled, closed now; nothing when it holds no row, no garble and no text.
    std::optional<Batch> take_rest() {
        if (batch_.empty()) return std::nullopt;
        batch_.close();
        return std::exchange(batch_, new_batch());
    }

    // True once a record at or past window_end has come: records come in input order, so no
    // later one counts, and the reader of a byte range can stop.
    bool past_end() const noexcept { return past_end_; }

private:
    // The first allocation of a batch's columns; a huge batch_size grows them as rows come.
    std::size_t expected_rows() const noexcept { return batch_size_ < (1u << 16) ? batch_size_ : (1u << 16); }

    std::optional<std::int64_t> counted(std::uint64_t offset) noexcept {
        const auto at = static_cast<std::int64_t>(offset);
        if (at >= window_end_) {
            past_end_ = true;
            return std::nullopt;
        }
        if (at < window_start_) return std::nullopt;
        return at;
    }

    void close_batch() {
        batch_.close();
        closed_.push_back(std::exchange(batch_, new_batch()));
    }

    Batch new_batch() {
        Batch batch(kinds_, expected_rows(), prefix_columns_);
        if (groups_) batch.groups() = groups_->columns(expected_rows());
        return batch;
    }

    // A message's rows by its groups: one per exploded entry (or one), each with the nested lists.
    bool group_rows(std::int64_t at, ByteView prefix, const kavlo::message::RawMessage& message) {
        groups_->rows(message, batch_.groups().problems, [&](const std::vector<const RawField*>& hits, std::int64_t entry) {
            if (batch_.rows() != 0 && (!batch_.has_room(message, hits) || !batch_.prefix_fits(prefix))) [[unlikely]] close_batch();
            batch_.add_message(at, prefix, message, hits, parse_ ? &parser_ : nullptr);
            groups_->add_group_columns(batch_.groups(), message, entry);
            if (batch_.rows() == batch_size_) close_batch();
        });
        return true;
    }

    static bool split_frame(const void* filter, ByteView frame) noexcept {
        return !static_cast<const kavlo::logs::Filter*>(filter)->rejects_frame(frame);
    }

    TagIndex index_;
    std::vector<Kind> kinds_;
    std::size_t batch_size_;
    std::int64_t window_start_;
    std::int64_t window_end_;
    bool past_end_ = false;
    std::unique_ptr<GroupRows> groups_;
    kavlo::logs::Filter filter_;
    bool pass_over_ = false;
    kavlo::logs::PrefixParser parser_;  // its Auto choice and date cache last the whole input
    bool parse_;
    PrefixColumns prefix_columns_;
    Batch batch_;
    std::vector<Batch> closed_;
};

}  // namespace kavlo::columns
