// Test-only replacement of the global operator new/delete, with a switch to make allocations fail.
#include "alloc_hook.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations left before failing; negative means the hook is off.
std::atomic<long> allowance{-1};
std::atomic<bool> refused{false};
// Allocations of at least this many bytes are counted; zero means counting is off.
std::atomic<std::size_t> counted_size{0};
std::atomic<long> counted{0};

void* allocate(std::size_t size) {
    const std::size_t threshold = counted_size.load(std::memory_order_relaxed);
    if (threshold != 0 && size >= threshold) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
    long left = allowance.load(std::memory_order_relaxed);
    if (left >= 0) {
        if (left == 0) {
            refused.store(true, std::memory_order_relaxed);
            throw std::bad_alloc();
        }
        allowance.store(left - 1, std::memory_order_relaxed);
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

namespace kavlo::message::testing {

FailingAllocations::FailingAllocations(long allowed) noexcept {
    refused.store(false, std::memory_order_relaxed);
    allowance.store(allowed, std::memory_order_relaxed);
}

FailingAllocations::~FailingAllocations() {
    allowance.store(-1, std::memory_order_relaxed);
}

bool FailingAllocations::failed() const noexcept {
    return refused.load(std::memory_order_relaxed);
}

LargeAllocationCounter::LargeAllocationCounter(std::size_t min_size) noexcept {
    counted.store(0, std::memory_order_relaxed);
    counted_size.store(min_size == 0 ? 1 : min_size, std::memory_order_relaxed);
}

LargeAllocationCounter::~LargeAllocationCounter() {
    counted_size.store(0, std::memory_order_relaxed);
}

long LargeAllocationCounter::count() const noexcept {
    return counted.load(std::memory_order_relaxed);
}

}  // namespace kavlo::message::testing

// Every plain form is replaced together so that new and delete always pair malloc with free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
