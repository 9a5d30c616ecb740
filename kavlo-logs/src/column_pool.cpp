// Column vectors kept for the next batches: one list per value type, under one lock.
#include "kavlo/logs/column_pool.hpp"

#include <mutex>
#include <new>
#include <utility>

namespace kavlo::columns {

namespace {

// More vectors than this are not searched: a batch takes a few dozen.
constexpr std::size_t MOST_KEPT = 512;

struct Pool {
    std::mutex lock;
    std::size_t users = 0;
    std::size_t bytes = 0;  // the capacity kept, over all lists
    std::vector<std::vector<std::uint8_t>> bytes_lists;
    std::vector<std::vector<std::int32_t>> int32_lists;
    std::vector<std::vector<std::int64_t>> int64_lists;

    template <class T>
    std::vector<std::vector<T>>& kept() noexcept {
        if constexpr (sizeof(T) == 1) {
            return bytes_lists;
        } else if constexpr (sizeof(T) == 4) {
            return int32_lists;
        } else {
            return int64_lists;
        }
    }

    // Frees what is kept, outside the lock.
    void empty(std::unique_lock<std::mutex>& held) {
        std::vector<std::vector<std::uint8_t>> a = std::exchange(bytes_lists, {});
        std::vector<std::vector<std::int32_t>> b = std::exchange(int32_lists, {});
        std::vector<std::vector<std::int64_t>> c = std::exchange(int64_lists, {});
        bytes = 0;
        held.unlock();
    }
};

// Never destroyed: OwnedBuffer objects may give vectors back while the process exits.
Pool& pool() {
    static Pool* const instance = new Pool();
    return *instance;
}

}  // namespace

template <class T>
std::vector<T> pooled_vector(std::size_t count) {
    if (count * sizeof(T) >= POOL_SMALLEST) {
        Pool& p = pool();
        std::lock_guard<std::mutex> held(p.lock);
        std::vector<std::vector<T>>& kept = p.kept<T>();
        // The smallest that is large enough: a large one stays for a large request.
        std::size_t best = kept.size();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].capacity() >= count && (best == kept.size() || kept[i].capacity() < kept[best].capacity())) best = i;
        }
        if (best != kept.size()) {
            std::vector<T> found = std::move(kept[best]);
            kept[best] = std::move(kept.back());
            kept.pop_back();
            p.bytes -= found.capacity() * sizeof(T);
            found.clear();
            return found;
        }
    }
    std::vector<T> fresh;
    fresh.reserve(count);
    return fresh;
}

template <class T>
void give_back(std::vector<T>&& values) noexcept {
    std::vector<T> owned = std::move(values);
    const std::size_t size = owned.capacity() * sizeof(T);
    if (size < POOL_SMALLEST) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> held(p.lock);
    std::vector<std::vector<T>>& kept = p.kept<T>();
    // Returning frees `owned`, after the lock (`held` goes first).
    if (p.users == 0 || p.bytes + size > POOL_BYTES || kept.size() >= MOST_KEPT) return;
    if (kept.capacity() < MOST_KEPT) {
        try {
            kept.reserve(MOST_KEPT);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    p.bytes += size;
    kept.push_back(std::move(owned));
}

void hold_pool() noexcept {
    Pool& p = pool();
    std::lock_guard<std::mutex> held(p.lock);
    ++p.users;
}

void release_pool() noexcept {
    Pool& p = pool();
    std::unique_lock<std::mutex> held(p.lock);
    if (p.users == 0) return;
    if (--p.users == 0) p.empty(held);
}

template std::vector<std::uint8_t> pooled_vector<std::uint8_t>(std::size_t);
template std::vector<std::int32_t> pooled_vector<std::int32_t>(std::size_t);
template std::vector<std::int64_t> pooled_vector<std::int64_t>(std::size_t);
template void give_back<std::uint8_t>(std::vector<std::uint8_t>&&) noexcept;
template void give_back<std::int32_t>(std::vector<std::int32_t>&&) noexcept;
template void give_back<std::int64_t>(std::vector<std::int64_t>&&) noexcept;

}  // namespace kavlo::columns
