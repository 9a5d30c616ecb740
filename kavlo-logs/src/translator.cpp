// The delimiter translator: one pass per chunk that replaces the stand-in and notes the input's own SOH bytes.
#include "kavlo/logs/translator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavlo::logs {

namespace {

constexpr std::uint8_t SOH = 0x01;

// How many bytes of `data` are SOH, eight at a time: a byte of x = word ^ 0x01... is zero
// exactly where the word holds an SOH, and ~((x & 0x7F..) + 0x7F.. | x | 0x7F..) sets the top
// bit of exactly those bytes (no borrow crosses bytes, unlike the x - 0x01.. test).
std::size_t count_soh(ByteView data) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint8_t* p = data.data();
    std::size_t size = data.size();
    std::size_t count = 0;
    for (; size >= 8; p += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t x = word ^ ONES;
        const std::uint64_t zero = ~(((x & LOW7) + LOW7) | x | LOW7);
        count += static_cast<std::size_t>(std::popcount(zero));
    }
    for (; size > 0; ++p, --size) count += *p == SOH;
    return count;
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
        // Same length: a byte map the compiler vectorises, then a search for the input's own SOH
        // bytes, which only a two-byte or longer stand-in needs.
        for (std::size_t i = 0; i < size; ++i) out[i] = data[i] == first ? SOH : data[i];
        written = size;
    } else {
        // Copies runs between the stand-in's first byte and the input's own SOH bytes, each
        // found by memchr; an SOH is rare in such input, so its next position is kept.
        const std::uint8_t* end = data + size;
        const std::uint8_t* soh = static_cast<const std::uint8_t*>(std::memchr(data, SOH, size));
        const std::uint8_t* p = data;
        while (p < end) {
            const std::uint8_t* stop = soh != nullptr ? soh : end;
            const std::uint8_t* q = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(stop - p)));
            if (q == nullptr) q = stop;
            std::memcpy(out + written, p, static_cast<std::size_t>(q - p));
            written += static_cast<std::size_t>(q - p);
            if (q == end) break;
            if (q == soh) {
                input_soh_.push_back(translated_ + written);
                out[written++] = SOH;
                p = q + 1;
                soh = static_cast<const std::uint8_t*>(std::memchr(p, SOH, static_cast<std::size_t>(end - p)));
            } else if (static_cast<std::size_t>(end - q) >= width && std::memcmp(q, delimiter_.data(), width) == 0) {
                out[written++] = SOH;
                p = q + width;
                // A match that covers the cached SOH cannot happen: the stand-in holds no SOH.
            } else {
                out[written++] = *q;
                p = q + 1;
            }
        }
    }
    translated_ += written;
    return ByteView(out, written);
}

std::size_t DelimiterTranslator::advance(ByteView item) {
    const std::size_t length = item.size();
    if (excess_ == 0) return length;
    const std::size_t soh = count_soh(item);
    const std::uint64_t end = scanned_ + length;
    scanned_ = end;
    // The input's own SOH bytes inside the item were not replaced delimiters.
    std::size_t own = 0;
    while (next_soh_ < input_soh_.size() && input_soh_[next_soh_] < end) {
        ++next_soh_;
        ++own;
    }
    if (next_soh_ > 65536) {
        input_soh_.erase(input_soh_.begin(), input_soh_.begin() + static_cast<std::ptrdiff_t>(next_soh_));
        next_soh_ = 0;
    }
    return length + excess_ * (soh - own);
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
