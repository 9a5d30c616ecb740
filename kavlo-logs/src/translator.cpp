// The delimiter translator: one pass per chunk that replaces the stand-in and notes where it did.
#include "kavlo/logs/translator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels.hpp"

namespace kavlo::logs {

namespace {

namespace kernels = kavlo::message::kernels;

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint64_t ONES = 0x0101010101010101ull;

// The core's kernel that `kernel` names, where this CPU has it, else scalar.
kernels::KernelId kernel_id(TranslatorKernel kernel) noexcept {
    switch (kernel) {
        case TranslatorKernel::active: return kernels::active_kernel();
#if KAVLO_X86_64
        case TranslatorKernel::sse2: return kernels::KernelId::sse2;
        case TranslatorKernel::avx2: return kernels::cpu_has_avx2() ? kernels::KernelId::avx2 : kernels::KernelId::scalar;
#endif
        default: return kernels::KernelId::scalar;
    }
}

}  // namespace

bool DelimiterTranslator::has_kernel(TranslatorKernel kernel) noexcept {
    switch (kernel) {
#if KAVLO_X86_64
        case TranslatorKernel::avx2: return kernels::cpu_has_avx2();
#else
        case TranslatorKernel::sse2:
        case TranslatorKernel::avx2: return false;
#endif
        default: return true;
    }
}

DelimiterTranslator::DelimiterTranslator(ByteView delimiter, TranslatorKernel kernel)
    : delimiter_(delimiter.begin(), delimiter.end()), excess_(delimiter.size() - 1), overlapping_(false), kernel_(0xFF), count_kernel_(0) {
    const std::size_t width = delimiter_.size();
    for (std::size_t j = 1; j < width; ++j) {
        if (std::memcmp(delimiter_.data() + width - j, delimiter_.data(), j) == 0) overlapping_ = true;
    }
    const kernels::KernelId id = kernel_id(kernel);
    if (width == 2 && !overlapping_) kernel_ = static_cast<std::uint8_t>(id);
    count_kernel_ = static_cast<std::uint8_t>(id);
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
    const ByteView result = replace(data, cut);
    carry_.assign(data + cut, data + size);
    return result;
}

ByteView DelimiterTranslator::replace(const std::uint8_t* data, std::size_t size) {
    if (out_.size() < size) out_.resize(size);
    std::uint8_t* out = out_.data();
    std::size_t written = 0;
    const std::uint8_t first = delimiter_[0];
    if (delimiter_.size() == 1) {
        // Same length: a byte map.
        kernels::replace_byte(static_cast<kernels::KernelId>(count_kernel_), data, size, first, out);
        written = size;
    } else {
        // The bitmap reaches one word past the last translated byte's, zero beyond what is marked.
        const std::uint64_t words = (translated_ + size) / 64 + 2 - marks_base_;
        if (marks_.size() < words) marks_.resize(static_cast<std::size_t>(words), 0);
        const std::uint64_t mark_at = translated_ - 64 * marks_base_;
        written = kernel_ != 0xFF
                      ? kernels::replace_pair(static_cast<kernels::KernelId>(kernel_), data, size,
                                              kernels::PairMarks{first, delimiter_[1]}, out, marks_.data(), mark_at)
                      : replace_general(data, size, mark_at);
    }
    translated_ += written;
    return ByteView(out, written);
}

// Any stand-in of two bytes or more: eight bytes at a time, words with no byte equal to its
// first byte are copied whole; at such a byte, a match becomes one SOH and is marked.
std::size_t DelimiterTranslator::replace_general(const std::uint8_t* data, std::size_t size, std::uint64_t mark_at) {
    std::uint8_t* out = out_.data();
    std::size_t written = 0;
    const std::uint8_t first = delimiter_[0];
    const std::size_t width = delimiter_.size();
    const std::uint64_t lanes = ONES * first;
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            std::memcpy(out + written, &word, 8);
            const std::uint64_t hits = kernels::equal_bytes(kernels::load_le64(data + i), lanes);
            if (hits == 0) {
                i += 8;
                written += 8;
                continue;
            }
            const std::size_t skip = kernels::lowest_set_bit(hits) / 8;
            i += skip;
            written += skip;
        }
        // data[i] is the first byte of the stand-in, or one of the last seven bytes.
        if (data[i] == first && size - i >= width && std::memcmp(data + i, delimiter_.data(), width) == 0) {
            const std::uint64_t bit = mark_at + written;
            marks_[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
            out[written++] = SOH;
            i += width;
        } else {
            out[written++] = data[i++];
        }
    }
    return written;
}

std::size_t DelimiterTranslator::advance(ByteView item) {
    const std::size_t length = item.size();
    if (excess_ == 0) return length;
    const std::uint64_t from = scanned_;
    scanned_ += length;
    const std::size_t count =
        length == 0 ? 0
                    : kernels::marked_bits(static_cast<kernels::KernelId>(count_kernel_), marks_.data(), from - 64 * marks_base_, scanned_ - 64 * marks_base_);
    // Words wholly behind scanned_ go once they are as many as half the bitmap and a few
    // thousand, so each word is moved at most about once.
    const std::uint64_t behind = scanned_ / 64 - marks_base_;
    if (behind >= 4096 && behind * 2 >= marks_.size()) {
        marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(behind));
        marks_base_ += behind;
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
