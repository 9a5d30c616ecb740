// The delimiter translator: one pass per chunk that replaces the stand-in and notes the input's own SOH bytes.
#include "kavlo/logs/translator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavlo::logs {

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;

// The top bit of each byte of `word` that equals the byte in every lane of `lanes`, and of no
// other: a byte of x = word ^ lanes is zero exactly there, and ~((x & 0x7F..) + 0x7F.. | x |
// 0x7F..) sets the top bit of exactly the zero bytes (no carry crosses bytes).
constexpr std::uint64_t equal_bytes(std::uint64_t word, std::uint64_t lanes) noexcept {
    const std::uint64_t x = word ^ lanes;
    return ~(((x & LOW7) + LOW7) | x | LOW7);
}

}  // namespace

DelimiterTranslator::DelimiterTranslator(ByteView delimiter)
    : delimiter_(delimiter.begin(), delimiter.end()), excess_(delimiter.size() - 1), overlapping_(false) {
    const std::size_t width = delimiter_.size();
    for (std::size_t j = 1; j < width; ++j) {
        if (std::memcmp(delimiter_.data() + width - j, delimiter_.data(), j) == 0) overlapping_ = true;
    }
}

ByteView DelimiterTranslator::translate(ByteView chunk, bool last) {
    const std::uint8_t* data = chunk.data();
    std::size_t size = chunk.size();
    if (!carry_.empty()) {
        joined_.assign(carry_.begin(), carry_.end());
        joined_.insert(joined_.end(), chunk.begin(), chunk.end());
        data = joined_.data();
        size = joined_.size();
    }
    const std::size_t cut = last ? size : safe_cut(data, size);
    out_.clear();
    const ByteView result = replace(data, cut);
    carry_.assign(data + cut, data + size);
    return result;
}

ByteView DelimiterTranslator::replace(const std::uint8_t* data, std::size_t size) {
    out_.resize(size);
    std::uint8_t* out = out_.data();
    std::size_t written = 0;
    const std::uint8_t first = delimiter_[0];
    const std::size_t width = delimiter_.size();
    if (width == 1) {
        // Same length: eight bytes at a time, each byte equal to the stand-in replaced by SOH
        // through a mask (0xFF in those bytes), then the last few bytes one by one.
        const std::uint64_t lanes = ONES * first;
        std::size_t i = 0;
        for (; size - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            const std::uint64_t mask = (equal_bytes(word, lanes) >> 7) * 0xFF;
            word = (word & ~mask) | (ONES & mask);
            std::memcpy(out + i, &word, 8);
        }
        for (; i < size; ++i) out[i] = data[i] == first ? SOH : data[i];
        written = size;
    } else {
        // Eight bytes at a time: words with no byte equal to the stand-in's first byte are
        // copied whole; at such a byte, a match becomes one SOH and is noted for advance().
        const std::uint64_t lanes = ONES * first;
        std::size_t i = 0;
        while (i < size) {
            if (size - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, data + i, 8);
                const std::uint64_t hits = equal_bytes(word, lanes);
                std::memcpy(out + written, &word, 8);
                if (hits == 0) {
                    i += 8;
                    written += 8;
                    continue;
                }
                // Little-endian lanes: the lowest set bit marks the first hit; otherwise find it bytewise.
                const std::size_t skip = std::endian::native == std::endian::little
                                             ? static_cast<std::size_t>(std::countr_zero(hits)) / 8
                                             : static_cast<std::size_t>(std::find(data + i, data + i + 8, first) - (data + i));
                i += skip;
                written += skip;
            }
            // data[i] is the first byte of the stand-in, or one of the last seven bytes.
            if (data[i] == first && size - i >= width && std::memcmp(data + i, delimiter_.data(), width) == 0) {
                replaced_.push_back(translated_ + written);
                out[written++] = SOH;
                i += width;
            } else {
                out[written++] = data[i++];
            }
        }
    }
    translated_ += written;
    return ByteView(out, written);
}

std::size_t DelimiterTranslator::advance(ByteView item) {
    const std::size_t length = item.size();
    if (excess_ == 0) return length;
    const std::uint64_t end = scanned_ + length;
    scanned_ = end;
    std::size_t count = 0;
    while (next_replaced_ < replaced_.size() && replaced_[next_replaced_] < end) {
        ++next_replaced_;
        ++count;
    }
    if (next_replaced_ >= 65536) {
        replaced_.erase(replaced_.begin(), replaced_.begin() + static_cast<std::ptrdiff_t>(next_replaced_));
        next_replaced_ = 0;
    }
    return length + excess_ * count;
}

std::size_t DelimiterTranslator::safe_cut(const std::uint8_t* data, std::size_t size) const {
    const std::size_t width = delimiter_.size();
    if (width == 1) return size;
    std::size_t floor = size >= width - 1 ? size - (width - 1) : 0;
    if (overlapping_) floor = std::max(floor, last_match_end(data, size));
    for (std::size_t start = floor; start < size; ++start) {
        if (std::memcmp(data + start, delimiter_.data(), size - start) == 0) return start;
    }
    return size;
}

std::size_t DelimiterTranslator::last_match_end(const std::uint8_t* data, std::size_t size) const {
    const std::size_t width = delimiter_.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i + width <= size) {
        if (std::memcmp(data + i, delimiter_.data(), width) == 0) {
            end = i + width;
            i = end;
        } else {
            ++i;
        }
    }
    return end;
}

}  // namespace kavlo::logs
