// Helpers shared by the fuzz targets: exact-size input copies, aborting checks, input decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

#define KAVLO_FUZZ_CHECK(condition)                                                     \
    do {                                                                                \
        if (!(condition)) ::kavlo::fuzz::check_failed(#condition, __FILE__, __LINE__); \
    } while (0)

// A heap block of exactly `size` bytes, so that a read one byte past the end is an ASan report.
// libFuzzer's own buffer may have slack behind it; this one never does.
class ExactBytes {
public:
    ExactBytes(const std::uint8_t* data, std::size_t size) : bytes_(new std::uint8_t[size]), size_(size) {
        if (size != 0) std::memcpy(bytes_.get(), data, size);
    }
    explicit ExactBytes(message::ByteView view) : ExactBytes(view.data(), view.size()) {}

    message::ByteView view() const noexcept { return {bytes_.get(), size_}; }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

// Reads control bytes from the front of the input; an exhausted reader yields zeros.
class ControlReader {
public:
    ControlReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    bool empty() const noexcept { return used_ >= size_; }
    std::uint8_t byte() noexcept { return empty() ? 0 : data_[used_++]; }
    std::uint32_t u32() noexcept {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

inline bool same_bytes(message::ByteView a, message::ByteView b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline std::vector<std::uint8_t> copy_of(message::ByteView view) { return {view.begin(), view.end()}; }

}  // namespace kavlo::fuzz
