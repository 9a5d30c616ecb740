// The log engine: forms log records (messages with their line prefix, and garble) from input chunks.
//
// Plain C++ over kavlo-message, with no Python in it, so every module that reads logs shares
// one set of rules. The reference model in tests/log_reference.py states the same rules in
// Python; a change to a rule changes both. Input whose delimiter is a stand-in for SOH ("|",
// "^A") is translated first (translator.hpp); offsets, garble bytes and prefixes are always of
// the input as given, messages of the translated frame.
//
// - A garble absorbs the missing_begin_string pieces behind it. Every other reason starts with
//   "8=FIX", so a joined garble ends only where a frame or an "8=FIX" begins, wherever the
//   stream happened to cut it.
// - A joined garble directly in front of a message gives the message its prefix: the bytes
//   after its last line break, or all of it when it starts a line, unless they begin with
//   "8=FIX" or are longer than MAX_PREFIX. `12:00:01 : 8=FIX...` -> prefix "12:00:01 : ".
// - A line break is "\n", "\r\n" or a lone "\r" (one not followed by "\n"), so "\r\r\n" is two.
// - Unless `strict`, a line of a garble (or a piece of one, below) that starts no frame and
//   holds no "8=FIX" and no two fields in a row (digits, "=", bytes, a delimiter (the stand-in
//   or SOH), then digits and "=" again, ending in a delimiter: "35=D|49=X|") is text, not garble: `INFO session
//   opened` is a text record. A garble's reason covers the line its broken (or unfinished)
//   frame begins on, which stays garble; its other lines that look like FIX are garble with
//   the reason missing_begin_string.
// - Unless `strict`, each line of a garble is garble of its own, with the garble's reason and
//   without its line break; empty lines vanish. With `strict` a garble stays whole, line breaks
//   and all.
// - A garble record (a line, or with `strict` a whole garble) from input offset a to b is cut
//   at every multiple m of GARBLE_PIECE with a < m <= b - MAX_PREFIX - 1, each piece a record
//   with the garble's reason. The cuts depend on input offsets alone, never on where chunks
//   end, and they leave the last MAX_PREFIX bytes whole, so no prefix changes; memory stays
//   flat however long a line without a break runs (a NUL-filled tail, say).
// - At the end of the input, a frame still waiting in the stream becomes garble with no
//   reason, up to the next "8=FIX" after its first byte; a fresh stream scans the rest again.
// - With `repair` (never by default), a whole line that is one frame but for one fault becomes
//   a repaired message instead of garble. The line is the first line of a garble that begins
//   with "8=FIX" where a line begins, up to its line break (or the end of the input); a line
//   that runs on into a message or another "8=FIX" is not whole and stays as it is. Its SOH
//   form (the line translated alone) T, no longer than the stream's frame limit, is repaired when
//   - missing_final_delimiter: T does not end with SOH, and T + SOH is exactly one valid frame
//     (`8=FIX.4.2|9=5|35=0|10=161` at the end of its line); the message's bytes are T + SOH;
//   - body_length_mismatch: T ends with SOH"10="ddd SOH, its BodyLength is digits that differ
//     from the body's length (from past BodyLength's SOH to the SOH before "10="), ddd is the
//     checksum of T as written, and T with the body's length and the checksum of that frame is
//     exactly one valid frame; the message's bytes are T as written (the declared BodyLength
//     kept), its fields the split of those bytes.
//   The rest of the garble goes on as it would behind a message. An input line longer than
//   twice the frame limit is never a candidate, so the search for its end stops there, and every
//   byte is searched once: the check stays linear however the input runs.
//
// A sink is any object with four member functions, each returning false to stop (for a binding,
// a Python error is then pending; the engine is unusable afterwards):
//   bool message(std::uint64_t offset, ByteView prefix, kavlo::message::RawMessage&& m);
//   bool repaired(std::uint64_t offset, kavlo::message::RawMessage&& m, Repair reason);
//   bool garble(std::uint64_t offset, ByteView data, std::optional<GarbledReason> reason);
//   bool text(std::uint64_t offset, ByteView data);
// A repaired message has no prefix (it begins its line). repaired() is called only with `repair`.
// A sink that keeps only some messages may also have
//   std::optional<kavlo::message::FrameSelect> frame_select();   (asked once per chunk fed)
//   bool passed(std::uint64_t offset, ByteView prefix);
// A frame that the stream's one pass checks and the select refuses is then not split: it comes
// to passed() in the place where message() would have had it, with the same offset and prefix;
// every other record is as without the select.
// Records reach the sink in input order. ByteViews are valid during the call only. Offsets are
// input offsets: `start` plus the bytes fed before the record. feed/finish may throw
// std::bad_alloc (the engine is then unusable too).
//
// Memory: the stream's buffer (one chunk plus at most one waiting frame), a copy of the input
// bytes the stream still holds after each chunk, and a pending garble. Without `strict` a long run
// of garble hands its finished lines out early, so the pending garble stays small; with
// `strict` a garble is one record and is held whole until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavlo/message/bytes.hpp"
#include "kavlo/message/framing.hpp"
#include "kavlo/message/message.hpp"
#include "kavlo/message/stream.hpp"
#include "kavlo/message/tokenizer.hpp"
#include "kavlo/logs/translator.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;
using kavlo::message::GarbledReason;

// The longest line prefix a message takes from the garble in front of it.
inline constexpr std::size_t MAX_PREFIX = 64 * 1024;
// Garble records are cut at the multiples of this input offset (see above).
inline constexpr std::uint64_t GARBLE_PIECE = 1 << 20;

// Why a line became a repaired message (see above).
enum class Repair : std::uint8_t { missing_final_delimiter = 0, body_length_mismatch = 1 };
inline constexpr unsigned REPAIR_COUNT = 2;

inline std::string_view repair_name(Repair reason) noexcept {
    return reason == Repair::missing_final_delimiter ? std::string_view("missing_final_delimiter")
                                                     : std::string_view("body_length_mismatch");
}

// Past the last line break of `data`, or 0 for none. A "\r" as the last byte is a lone CR only
// when `final` (nothing follows); otherwise a "\n" may still come and it is passed over. Read
// eight bytes at a time from the end while a word holds neither: the garble before each message
// is mostly a line break and a prefix.
inline std::size_t past_last_break(ByteView data, bool final) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    // Whether some byte of `word` is zero (exact: no byte is reported that is not).
    const auto has_zero = [](std::uint64_t word) { return ((word - ONES) & ~word & HIGHS) != 0; };
    std::size_t end = data.size();
    while (end >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + end - 8, sizeof word);
        if (has_zero(word ^ (ONES * '\n')) || has_zero(word ^ (ONES * '\r'))) break;
        end -= 8;
    }
    for (std::size_t i = end; i-- > 0;) {
        const std::uint8_t b = data[i];
        if (b == '\n') return i + 1;
        // A "\r" before a byte other than "\n" is lone (a "\n" after it would have been found first).
        if (b == '\r' && (i + 1 < data.size() || final)) return i + 1;
    }
    return 0;
}

// Whether `data` opens with "8=FIX", where no prefix may start and a joined garble ends.
inline bool begins_frame(ByteView data) noexcept {
    return data.size() >= 5 && std::memcmp(data.data(), "8=FIX", 5) == 0;
}

// Whether `data` holds two fields in a row: digits, "=", bytes up to a delimiter, then digits
// and "=" right after it, and bytes up to another delimiter. A delimiter is `stand_in` or SOH,
// since a real SOH stays SOH in a log written with a stand-in. "x 35=D|49=X|" does (with "|");
// "a=1|b=2|", "35=D" and "time 10:11 x=5" do not.
inline bool holds_two_fields(ByteView data, ByteView stand_in) noexcept {
    const std::size_t width = stand_in.size();
    const auto digit = [](std::uint8_t b) { return b >= '0' && b <= '9'; };
    // The length of the delimiter at `i`, or 0 for none.
    const auto delimiter_at = [&](std::size_t i) -> std::size_t {
        if (data[i] == 0x01) return 1;
        if (width != 0 && i + width <= data.size() && std::memcmp(data.data() + i, stand_in.data(), width) == 0) return width;
        return 0;
    };
    // Whether a field begins at `at`: one or more digits, then "=".
    const auto field_at = [&](std::size_t at) {
        std::size_t i = at;
        while (i < data.size() && digit(data[i])) ++i;
        return i > at && i < data.size() && data[i] == '=';
    };
    // Whether the segment [from, to) holds a field: a digit run, not inside a longer one, then "=".
    const auto segment_has_field = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (digit(data[i]) && (i == from || !digit(data[i - 1])) && field_at(i)) return true;
        }
        return false;
    };
    std::size_t from = 0;
    bool previous = false;  // the segment before the last delimiter held a field
    for (std::size_t i = 0; i < data.size();) {
        const std::size_t length = delimiter_at(i);
        if (length == 0) {
            ++i;
            continue;
        }
        // The segment [from, i) ends in a delimiter.
        if (previous && field_at(from)) return true;
        previous = segment_has_field(from, i);
        i += length;
        from = i;
    }
    return false;
}

class LogEngine {
public:
    // `start`: the input offset of the first byte fed. `line_start`: whether a line begins there
    // (a garble at `start` then counts as starting a line, so all of it can be a prefix).
    // `delimiter`: the stand-in for SOH, empty for SOH itself (not empty, no SOH in it otherwise).
    // `repair`: whole lines that are one frame but for one fault become repaired messages.
    LogEngine(std::span<const std::uint32_t> extra_length_tags, bool strict, std::uint64_t start, bool line_start,
              ByteView delimiter = {}, bool repair = false)
        : tokenizer_(kavlo::message::Tokenizer::with_extra_length_tags(extra_length_tags)),
          stream_(fresh_tokenizer()),
          delimiter_(delimiter.begin(), delimiter.end()),
          translator_(fresh_translator()),
          strict_(strict),
          repair_(repair),
          line_start_(line_start ? std::optional<std::uint64_t>(start) : std::nullopt),
          position_(start),
          fed_(start),
          at_line_start_(line_start) {}

    // The message a line repairs to (see the rules above), or nothing. `line` is input bytes
    // without its line break.
    struct Repaired {
        kavlo::message::RawMessage message;
        Repair reason;
    };
    std::optional<Repaired> repaired_line(ByteView line) const {
        if (!begins_frame(line) || line.size() > max_candidate_line()) return std::nullopt;
        std::vector<std::uint8_t> frame;
        if (const std::unique_ptr<DelimiterTranslator> translator = fresh_translator()) {
            const ByteView translated = translator->translate(line, true);
            frame.assign(translated.begin(), translated.end());
        } else {
            frame.assign(line.begin(), line.end());
        }
        if (frame.empty()) return std::nullopt;
        if (frame.back() != 0x01) {
            frame.push_back(0x01);
            if (frame.size() > kavlo::message::DEFAULT_MAX_FRAME_SIZE) return std::nullopt;
            auto result = tokenizer_.tokenize(kavlo::message::SharedBytes::copy_of(ByteView(frame.data(), frame.size())));
            if (auto* message = std::get_if<kavlo::message::RawMessage>(&result)) {
                return Repaired{std::move(*message), Repair::missing_final_delimiter};
            }
            return std::nullopt;
        }
        if (frame.size() > kavlo::message::DEFAULT_MAX_FRAME_SIZE) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> fixed = length_fixed(ByteView(frame.data(), frame.size()));
        if (!fixed) return std::nullopt;
        auto result = tokenizer_.tokenize(kavlo::message::SharedBytes::copy_of(ByteView(fixed->data(), fixed->size())));
        if (!std::holds_alternative<kavlo::message::RawMessage>(result)) return std::nullopt;
        return Repaired{tokenizer_.make_message(kavlo::message::SharedBytes::copy_of(ByteView(frame.data(), frame.size()))),
                        Repair::body_length_mismatch};
    }

    // The frame `frame` (SOH form, ending in SOH) would be with its BodyLength set to its body's
    // length and its checksum recomputed, when its BodyLength is digits that differ from that
    // length and its own checksum verifies over it as written; nothing otherwise.
    // "8=FIX.4.2^9=9^35=0^10=165^" -> "8=FIX.4.2^9=5^35=0^10=161^" (with ^ for SOH).
    static std::optional<std::vector<std::uint8_t>> length_fixed(ByteView frame) {
        const std::size_t n = frame.size();
        std::size_t soh = 0;
        while (soh < n && frame[soh] != 0x01) ++soh;
        const std::size_t value = soh + 3;  // past SOH and "9="
        if (value >= n || frame[soh + 1] != '9' || frame[soh + 2] != '=') return std::nullopt;
        std::size_t end = value;
        std::uint64_t declared = 0;
        while (end < n && end < value + 10 && frame[end] >= '0' && frame[end] <= '9') {
            declared = declared * 10 + static_cast<std::uint64_t>(frame[end] - '0');
            ++end;
        }
        if (end == value || end >= n || frame[end] != 0x01) return std::nullopt;
        const std::size_t body = end + 1;
        // The trailer: SOH (the body's last byte), "10=", three digits, SOH.
        if (n < body + 8 || frame[n - 8] != 0x01 || std::memcmp(frame.data() + n - 7, "10=", 3) != 0) return std::nullopt;
        unsigned written = 0;
        for (std::size_t i = n - 4; i < n - 1; ++i) {
            if (frame[i] < '0' || frame[i] > '9') return std::nullopt;
            written = written * 10 + static_cast<unsigned>(frame[i] - '0');
        }
        const std::size_t length = n - 7 - body;
        if (declared == length) return std::nullopt;
        unsigned sum = 0;
        for (std::size_t i = 0; i < n - 7; ++i) sum += frame[i];
        if (sum % 256 != written) return std::nullopt;
        std::vector<std::uint8_t> fixed(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(value));
        for (const char digit : std::to_string(length)) fixed.push_back(static_cast<std::uint8_t>(digit));
        fixed.insert(fixed.end(), frame.begin() + static_cast<std::ptrdiff_t>(end), frame.end() - 4);
        // `fixed` ends with "10=" now: the checksum is of the bytes before it.
        unsigned fixed_sum = 0;
        for (std::size_t i = 0; i + 3 < fixed.size(); ++i) fixed_sum += fixed[i];
        const unsigned check = fixed_sum % 256;
        fixed.push_back(static_cast<std::uint8_t>('0' + check / 100));
        fixed.push_back(static_cast<std::uint8_t>('0' + check / 10 % 10));
        fixed.push_back(static_cast<std::uint8_t>('0' + check % 10));
        fixed.push_back(0x01);
        return fixed;
    }

    // Scans `chunk` and hands out every record it completes.
    template <class Sink>
    bool feed(ByteView chunk, Sink& sink) {
        if (chunk.empty()) return true;
        return scan(chunk, false, sink);
    }

    // The end of the input: hands out the waiting frame as garble, what a fresh stream finds
    // behind it, and the pending garble.
    //
    // The rescan stays linear in the tail, however many of its frames are unfinished (each
    // with a BodyLength that overstates what follows): the remaining input is kept once, and a
    // fresh stream is fed from it in growing steps, which stop as soon as the next frame declares
    // more bytes than the rest of the input holds, the size past which the scanner reports a
    // frame as waiting for more (a frame the stream would hold to the end); that frame is then
    // garble without the rest being fed again.
    template <class Sink>
    bool finish(Sink& sink) {
        if (translator_ && !scan(ByteView{}, true, sink)) return false;
        std::vector<std::uint8_t> input;  // the input from position_ on; input[i] is at offset base + i
        input.swap(window_);
        const std::uint64_t base = position_;
        std::size_t at = 0;
        while (at < input.size()) {
            // The stream waits on a frame at `at` that the input cannot finish: garble up to the
            // next "8=FIX" after its first byte.
            std::size_t end = input.size();
            for (std::size_t i = at + 1; i + 5 <= input.size(); ++i) {
                if (input[i] == '8' && std::memcmp(input.data() + i, "8=FIX", 5) == 0) {
                    end = i;
                    break;
                }
            }
            if (!close(sink, false, nullptr)) return false;
            start_pending(position_, std::nullopt);
            pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(end));
            open_candidate(begins_frame(ByteView(pending_.data(), pending_.size())));
            position_ += end - at;
            at = end;
            note_line_end();
            if (candidate_ && !settle(sink, false)) return false;
            if (!hand_out_pieces(sink)) return false;
            // A fresh stream only once there is something to feed it: a run of unfinished frames
            // is cut into garble one after the other without one.
            bool fresh = false;
            std::size_t step = 256;
            while (at < input.size()) {
                const ByteView rest(input.data() + (position_ - base), input.size() - static_cast<std::size_t>(position_ - base));
                if (cannot_finish(rest)) break;
                if (!fresh) {
                    stream_ = kavlo::message::MessageStream(fresh_tokenizer());
                    translator_ = fresh_translator();
                    fed_ = position_;
                    window_.clear();
                    fresh = true;
                }
                const std::size_t size = std::min(step, input.size() - at);
                if (!scan(ByteView(input.data() + at, size), at + size == input.size(), sink)) return false;
                at += size;
                step = std::min<std::size_t>(step * 2, std::size_t{1} << 20);
            }
            // What the stream still holds is scanned again from its first byte.
            at = static_cast<std::size_t>(position_ - base);
            window_.clear();
        }
        // The input ends here, and so does the line of a candidate still open.
        if (candidate_ && !settle(sink, true)) return false;
        return close(sink, false, nullptr);
    }

    // The input offset up to which records have been handed out or are pending.
    std::uint64_t position() const noexcept { return position_; }

private:
    // Feeds `input` (translated, and with the translator's held tail when `last`) to the stream,
    // hands out what it completes, and keeps the input bytes the stream still holds.
    template <class Sink>
    bool scan(ByteView input, bool last, Sink& sink) {
        fed_ += input.size();
        ByteView scanned = input;
        if (translator_) scanned = translator_->translate(input, last);
        if (!scanned.empty()) stream_.feed(scanned);
        if (!drain(sink, input)) return false;
        keep_unconsumed(input);
        return true;
    }

    // Whether a frame at the front of `rest` (the whole remaining input) declares more bytes than
    // `rest` holds, read from its header as the scanner reads it (translated first, where a
    // stand-in is used; translation only shortens, so the input's length bounds the frame's). A
    // declared size past the stream's frame limit is no wait: the stream refuses such a frame.
    bool cannot_finish(ByteView rest) const {
        ByteView head = rest.first(std::min<std::size_t>(rest.size(), HEADER_BYTES * (delimiter_.empty() ? 1 : delimiter_.size())));
        std::unique_ptr<DelimiterTranslator> translator = fresh_translator();
        if (translator) head = translator->translate(head);
        const std::optional<std::uint64_t> size = declared_size(head);
        return size && *size <= kavlo::message::DEFAULT_MAX_FRAME_SIZE && *size > rest.size();
    }

    // The most bytes a frame's header takes: "8=", a BeginString of up to 14 bytes, SOH, "9=",
    // up to ten digits, SOH.
    static constexpr std::size_t HEADER_BYTES = 30;

    // The size E = B + L + 7 a frame's header declares, when `head` holds a whole header the
    // scanner accepts ("8=FIX...", SOH within the first 17 bytes, "9=", one to ten digits, SOH).
    static std::optional<std::uint64_t> declared_size(ByteView head) noexcept {
        if (!begins_frame(head)) return std::nullopt;
        std::size_t soh = 5;
        while (soh < head.size() && soh < 17 && head[soh] != 0x01) ++soh;
        if (soh >= head.size() || soh >= 17 || head[soh] != 0x01) return std::nullopt;
        const std::size_t value = soh + 3;  // past SOH and "9="
        if (head.size() <= value || head[soh + 1] != '9' || head[soh + 2] != '=') return std::nullopt;
        std::uint64_t length = 0;
        std::size_t end = value;
        while (end < head.size() && end < value + 11 && head[end] >= '0' && head[end] <= '9') {
            length = length * 10 + static_cast<std::uint64_t>(head[end] - '0');
            ++end;
        }
        if (end == value || end >= head.size() || head[end] != 0x01 || end - value > 10) return std::nullopt;
        return end + 1 + length + 7;
    }

    // A translator for the engine's stand-in, or none for SOH.
    std::unique_ptr<DelimiterTranslator> fresh_translator() const {
        if (delimiter_.empty()) return nullptr;
        return std::make_unique<DelimiterTranslator>(ByteView(delimiter_.data(), delimiter_.size()));
    }

    // Appends the input bytes [offset, offset + size) to `out`: they lie in window_ (from
    // position_ on, as it was before `chunk`) and then in `chunk`, the last input fed.
    void append_input(std::vector<std::uint8_t>& out, std::uint64_t offset, std::size_t size, ByteView chunk) const {
        const std::uint64_t chunk_start = fed_ - chunk.size();
        const std::uint64_t window_start = chunk_start - window_.size();
        std::size_t from_window = 0;
        if (offset < chunk_start) {
            from_window = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_start - offset));
            const std::uint8_t* at = window_.data() + (offset - window_start);
            out.insert(out.end(), at, at + from_window);
        }
        if (from_window < size) {
            const std::uint8_t* at = chunk.data() + (offset + from_window - chunk_start);
            out.insert(out.end(), at, at + (size - from_window));
        }
    }

    // A tokenizer with the same length tags, made by the core rather than copied here: a copy
    // of its tag list would tie the module to a newer libstdc++ than the wheel may require.
    kavlo::message::Tokenizer fresh_tokenizer() const {
        return kavlo::message::Tokenizer::with_extra_length_tags(tokenizer_.length_tags().tags());
    }

    // Hands out every item the stream can give now.
    // `chunk` is the input just fed, from which (and from window_) a translated garble's input
    // bytes are read.
    template <class Sink>
    bool drain(Sink& sink, ByteView chunk) {
        if constexpr (requires { sink.frame_select(); }) {
            if (const std::optional<kavlo::message::FrameSelect> select = sink.frame_select()) {
                while (std::optional<kavlo::message::SelectedItem> item = stream_.next_selected(*select)) {
                    if (auto* message = std::get_if<kavlo::message::RawMessage>(&*item)) {
                        if (!hand_message(sink, std::move(*message))) return false;
                    } else if (auto* passed = std::get_if<kavlo::message::PassedFrame>(&*item)) {
                        std::uint64_t offset;
                        ByteView prefix{};
                        if (!frame_taken(sink, passed->bytes, offset, prefix) || !sink.passed(offset, prefix)) return false;
                    } else if (!hand_garble(sink, std::get<kavlo::message::StreamGarble>(*item), chunk)) {
                        return false;
                    }
                }
                return true;
            }
        }
        while (std::optional<kavlo::message::StreamItem> item = stream_.next_message()) {
            if (auto* message = std::get_if<kavlo::message::RawMessage>(&*item)) {
                if (!hand_message(sink, std::move(*message))) return false;
            } else if (!hand_garble(sink, std::get<kavlo::message::StreamGarble>(*item), chunk)) {
                return false;
            }
        }
        return true;
    }

    // A frame the stream gave: the position moves past it and the pending garble closes, giving
    // the frame its prefix; `offset` receives the frame's input offset. False when the sink stopped.
    template <class Sink>
    bool frame_taken(Sink& sink, ByteView frame, std::uint64_t& offset, ByteView& prefix) {
        offset = position_;
        position_ += translator_ ? translator_->advance(frame) : frame.size();
        at_line_start_ = false;
        return !has_pending_ || close(sink, true, &prefix);
    }

    template <class Sink>
    bool hand_message(Sink& sink, kavlo::message::RawMessage&& message) {
        std::uint64_t offset;
        ByteView prefix{};
        return frame_taken(sink, message.bytes().view(), offset, prefix) && sink.message(offset, prefix, std::move(message));
    }

    template <class Sink>
    bool hand_garble(Sink& sink, kavlo::message::StreamGarble& garble, ByteView chunk) {
        const ByteView data = garble.bytes.view();
        const bool begins = begins_frame(data);
        const bool joins = has_pending_ && !begins;
        if (has_pending_ && !joins && !close(sink, false, nullptr)) return false;
        if (!joins) {
            start_pending(position_, begins ? std::optional<GarbledReason>(garble.reason)
                                            : std::optional<GarbledReason>(GarbledReason::missing_begin_string));
            pending_.clear();
            open_candidate(begins);
        }
        // A missing_begin_string piece joins the garble in front of it.
        std::size_t joined_at = pending_.size();
        if (translator_) {
            const std::size_t length = translator_->advance(data);
            append_input(pending_, position_, length, chunk);
            position_ += length;
        } else {
            pending_.insert(pending_.end(), data.begin(), data.end());
            position_ += data.size();
        }
        note_line_end();
        if (candidate_) {
            // A repaired line leaves the pending garble, the bytes joined just now included.
            const std::size_t before = pending_.size();
            if (!settle(sink, false)) return false;
            joined_at -= std::min(joined_at, before - pending_.size());
        }
        if (joins && !strict_ && pending_.size() > 2 * MAX_PREFIX && !hand_out_lines(sink, joined_at)) {
            return false;
        }
        if (!hand_out_pieces(sink)) return false;
        return true;
    }

    // The most input bytes a line may hold and still be repaired: translation shortens a line at
    // most by its stand-in's width, and the search for a line's end stops at twice the limit.
    std::size_t max_candidate_line() const noexcept {
        return kavlo::message::DEFAULT_MAX_FRAME_SIZE * std::min<std::size_t>(delimiter_.empty() ? 1 : delimiter_.size(), 2);
    }

    // After a garble starts pending: with `repair`, its first line is a candidate when it begins
    // with "8=FIX" (`begins`) where a line begins.
    void open_candidate(bool begins) noexcept {
        candidate_ = repair_ && begins && at_line_start_;
        candidate_scanned_ = 0;
    }

    // After pending bytes are added: whether the input byte before position_ ends a line.
    void note_line_end() noexcept {
        if (!pending_.empty()) at_line_start_ = pending_.back() == '\n' || pending_.back() == '\r';
    }

    // Searches the candidate line's new bytes for its end; once the line is whole (a line break
    // found, or `at_end`: the input ends), decides it: a repaired message goes to the sink and
    // leaves the pending garble, whose rest (from the line break on) goes on as the garble
    // behind a message would. A line that grows past max_candidate_line() is given up.
    template <class Sink>
    bool settle(Sink& sink, bool at_end) {
        const std::size_t size = pending_.size();
        std::size_t end = candidate_scanned_;
        while (end < size && pending_[end] != '\n' && pending_[end] != '\r') ++end;
        candidate_scanned_ = end;
        if (end == size && !at_end) {
            if (end > max_candidate_line()) candidate_ = false;
            return true;
        }
        candidate_ = false;
        std::optional<Repaired> repaired = repaired_line(ByteView(pending_.data(), end));
        if (!repaired) return true;
        if (!sink.repaired(pending_offset_, std::move(repaired->message), repaired->reason)) return false;
        drop_pending_front(end);
        pending_reason_ = GarbledReason::missing_begin_string;
        pending_line_start_ = false;
        if (pending_.empty()) has_pending_ = false;
        return true;
    }

    void start_pending(std::uint64_t offset, std::optional<GarbledReason> reason) {
        has_pending_ = true;
        pending_offset_ = offset;
        pending_reason_ = reason;
        pending_line_start_ = line_start_.has_value() && *line_start_ == offset;
        pending_first_line_ = true;
    }

    // Hands out the pending garble. Before a message, `prefix` receives the prefix the garble
    // gives it (a view into the pending bytes, valid until the next garble starts).
    template <class Sink>
    bool close(Sink& sink, bool before_message, ByteView* prefix) {
        // A candidate line still open here runs on into what comes next: it is not whole.
        candidate_ = false;
        if (!has_pending_) return true;
        has_pending_ = false;
        const ByteView data(pending_.data(), pending_.size());
        const std::size_t cut = past_last_break(data, true);
        std::size_t kept = data.size();
        if (before_message && (cut != 0 || pending_line_start_) && cut < data.size() &&
            data.size() - cut <= MAX_PREFIX && !begins_frame(data.subspan(cut))) {
            *prefix = data.subspan(cut);
            kept = cut;
        }
        if (strict_) return pieces(sink, pending_offset_, data.first(kept), data.size(), pending_reason_);
        return lines(sink, data.first(kept), pending_offset_);
    }

    // Without `strict`: hands out the finished lines of a long pending garble, up to the last
    // line break of the piece that joined it at `joined_at`, keeping the rest (which may still
    // become a prefix) pending. Only that piece is searched, so a long line costs no rescans;
    // the lines in front of a piece without a break wait for the next piece with one.
    template <class Sink>
    bool hand_out_lines(Sink& sink, std::size_t joined_at) {
        const ByteView joined(pending_.data() + joined_at, pending_.size() - joined_at);
        const std::size_t found = past_last_break(joined, false);
        if (found == 0) return true;
        const std::size_t cut = joined_at + found;
        if (!lines(sink, ByteView(pending_.data(), cut), pending_offset_)) return false;
        drop_pending_front(cut);
        pending_line_start_ = true;
        return true;
    }

    // When the pending garble has grown past a piece and a prefix, hands out what lies before
    // its last certain cut (see the rules above): with `strict` the pieces of the garble so far,
    // without it first the finished lines, then the pieces of the line still open. What stays
    // is more than MAX_PREFIX bytes with no line break, so it can no longer be a prefix.
    template <class Sink>
    bool hand_out_pieces(Sink& sink) {
        // An open candidate line waits whole (it is at most max_candidate_line() bytes); the
        // cuts depend on offsets alone, so cutting later gives the same pieces.
        if (candidate_ || pending_.size() <= GARBLE_PIECE + MAX_PREFIX + 1) return true;
        if (!strict_ && !hand_out_lines(sink, 0)) return false;
        // The open record ends at or after the last byte (at it, should that be a "\r" that ends the line).
        const std::uint64_t lowest_end = pending_offset_ + pending_.size() - 1;
        if (lowest_end < MAX_PREFIX + 1) return true;
        const std::uint64_t last_cut = (lowest_end - MAX_PREFIX - 1) / GARBLE_PIECE * GARBLE_PIECE;
        if (last_cut <= pending_offset_) return true;
        const std::size_t size = static_cast<std::size_t>(last_cut - pending_offset_);
        if (!pieces(sink, pending_offset_, ByteView(pending_.data(), size), pending_.size(), line_reason())) return false;
        drop_pending_front(size);
        pending_line_start_ = false;
        return true;
    }

    void drop_pending_front(std::size_t size) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
        pending_offset_ += size;
    }

    // The reason of a garble line: the garble's on the line its broken frame begins on, else
    // missing_begin_string.
    std::optional<GarbledReason> line_reason() const noexcept {
        return pending_first_line_ ? pending_reason_ : std::optional<GarbledReason>(GarbledReason::missing_begin_string);
    }

    // One garble record, `data` at input offset `offset`, cut into its pieces; without `strict`
    // each piece that looks like no FIX is text. `extent` is how far (in bytes from `offset`)
    // the record is known to reach, which places the last cut.
    template <class Sink>
    bool pieces(Sink& sink, std::uint64_t offset, ByteView data, std::size_t extent, std::optional<GarbledReason> reason) {
        if (data.empty()) return true;
        std::uint64_t from = offset;
        const std::uint64_t end = offset + data.size();
        const std::uint64_t reach = offset + std::max(extent, data.size());
        std::uint64_t cut = (offset / GARBLE_PIECE + 1) * GARBLE_PIECE;
        while (cut < end && cut + MAX_PREFIX + 1 <= reach) {
            if (!piece(sink, from, data.subspan(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(cut - from)),
                       reason)) {
                return false;
            }
            from = cut;
            cut += GARBLE_PIECE;
        }
        return piece(sink, from, data.subspan(static_cast<std::size_t>(from - offset)), reason);
    }

    template <class Sink>
    bool piece(Sink& sink, std::uint64_t offset, ByteView data, std::optional<GarbledReason> reason) {
        if (!strict_ && reason == GarbledReason::missing_begin_string && !contains_begin(data) &&
            !holds_two_fields(data, input_delimiter())) {
            return sink.text(offset, data);
        }
        return sink.garble(offset, data, reason);
    }

    static bool contains_begin(ByteView data) noexcept {
        for (const std::uint8_t* p = data.data(); p != nullptr;) {
            const std::size_t left = static_cast<std::size_t>(data.data() + data.size() - p);
            p = static_cast<const std::uint8_t*>(std::memchr(p, '8', left));
            if (p == nullptr) return false;
            if (static_cast<std::size_t>(data.data() + data.size() - p) >= 5 && std::memcmp(p, "8=FIX", 5) == 0) return true;
            ++p;
        }
        return false;
    }

    // What stands for SOH in the input besides SOH itself: the stand-in, or nothing.
    ByteView input_delimiter() const noexcept { return ByteView(delimiter_.data(), delimiter_.size()); }

    // Each line of `data` (at input offset `offset`) as garble of its own, without its line
    // break, in pieces; empty lines vanish. `data` ends where a line break ends, or is final.
    template <class Sink>
    bool lines(Sink& sink, ByteView data, std::uint64_t offset) {
        std::size_t start = 0;
        const std::size_t size = data.size();
        while (start < size) {
            std::size_t end = start;
            while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
            if (end > start && !pieces(sink, offset + start, data.subspan(start, end - start), end - start, line_reason())) {
                return false;
            }
            if (end == size) break;
            pending_first_line_ = false;
            // "\r\n" is one break; a lone "\r" or "\n" is one too.
            start = end + (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n' ? 2 : 1);
        }
        return true;
    }

    // After `chunk` is drained: keep a copy of the input the stream still holds (and the
    // translator's held tail), the last fed_ - position_ bytes of window_ and `chunk`.
    void keep_unconsumed(ByteView chunk) {
        const std::size_t held = static_cast<std::size_t>(fed_ - position_);
        if (held <= chunk.size()) {
            window_.assign(chunk.end() - static_cast<std::ptrdiff_t>(held), chunk.end());
            return;
        }
        const std::size_t from_window = held - chunk.size();
        window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(from_window));
        window_.insert(window_.end(), chunk.begin(), chunk.end());
    }

    kavlo::message::Tokenizer tokenizer_;
    kavlo::message::MessageStream stream_;
    std::vector<std::uint8_t> delimiter_;              // empty for SOH
    std::unique_ptr<DelimiterTranslator> translator_;  // none for SOH
    bool strict_;
    bool repair_;
    std::optional<std::uint64_t> line_start_;  // the input offset where a line is known to begin
    std::uint64_t position_;                   // input offset of the stream's next item
    std::uint64_t fed_;                        // input offset past the last byte fed
    std::vector<std::uint8_t> window_;         // the input the stream holds, from position_ on
    bool at_line_start_;                       // the input at position_ begins a line (as far as is known)
    // With `repair`: the pending garble's first line may still become a repaired message, and
    // how many of its bytes have been searched for its end.
    bool candidate_ = false;
    std::size_t candidate_scanned_ = 0;

    // The garble not yet handed out, since missing_begin_string pieces may still join it.
    bool has_pending_ = false;
    bool pending_line_start_ = false;
    bool pending_first_line_ = false;  // no line break of the pending garble handed out yet
    std::uint64_t pending_offset_ = 0;
    std::optional<GarbledReason> pending_reason_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace kavlo::logs
