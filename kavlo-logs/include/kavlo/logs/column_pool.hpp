// Column vectors kept for the next batches while a reader runs: their pages stay mapped, so no fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlo::columns {

// A batch's large vectors come from here, and its consumer gives them back when it is done with
// them (the Python module, when the last Arrow buffer over one goes). Fresh memory costs a page
// fault and a page cleared for every 4 KiB written, a sixth of a table's write to Parquet when
// every batch was new; a vector given back keeps its pages. Only while some reader is open
// (PoolUse) or a hold is taken: a table kept after its read gives its memory back to the
// allocator as it goes. At most
// POOL_BYTES are kept, in vectors of at least POOL_SMALLEST bytes. Safe from any thread.
inline constexpr std::size_t POOL_BYTES = std::size_t{256} << 20;
inline constexpr std::size_t POOL_SMALLEST = std::size_t{64} << 10;

// An empty vector with room for at least `count` values: one given back, else a new one.
template <class T>
std::vector<T> pooled_vector(std::size_t count);

// Keeps `values` for a later pooled_vector while a reader is open and the pool has room; else frees it.
template <class T>
void give_back(std::vector<T>&& values) noexcept;

// A hold keeps the pool between readers as well (a writer that opens one reader per part of its
// input): hold_pool() adds one, release_pool() drops one; the last hold or reader to go empties
// the pool. A release with no hold does nothing.
void hold_pool() noexcept;
void release_pool() noexcept;

// Marks a reader open for its lifetime (a hold).
class PoolUse {
public:
    PoolUse() noexcept { hold_pool(); }
    ~PoolUse() { release_pool(); }
    PoolUse(const PoolUse&) = delete;
    PoolUse& operator=(const PoolUse&) = delete;
};

extern template std::vector<std::uint8_t> pooled_vector<std::uint8_t>(std::size_t);
extern template std::vector<std::int32_t> pooled_vector<std::int32_t>(std::size_t);
extern template std::vector<std::int64_t> pooled_vector<std::int64_t>(std::size_t);
extern template void give_back<std::uint8_t>(std::vector<std::uint8_t>&&) noexcept;
extern template void give_back<std::int32_t>(std::vector<std::int32_t>&&) noexcept;
extern template void give_back<std::int64_t>(std::vector<std::int64_t>&&) noexcept;

}  // namespace kavlo::columns
