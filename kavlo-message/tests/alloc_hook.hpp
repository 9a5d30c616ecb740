// Test-only control of the program's operator new: refuse allocations, count large ones.
#pragma once

#include <cstddef>

namespace kavlo::message::testing {

// While alive, the first `allowed` allocations succeed and every later one throws
// std::bad_alloc. Not nestable; the program's allocations behave normally otherwise.
class FailingAllocations {
public:
    explicit FailingAllocations(long allowed) noexcept;
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    bool failed() const noexcept;  // whether an allocation was refused
};

// While alive, counts the program's allocations of at least `min_size` bytes. Not nestable.
class LargeAllocationCounter {
public:
    explicit LargeAllocationCounter(std::size_t min_size) noexcept;
    ~LargeAllocationCounter();
    LargeAllocationCounter(const LargeAllocationCounter&) = delete;
    LargeAllocationCounter& operator=(const LargeAllocationCounter&) = delete;

    long count() const noexcept;
};

}  // namespace kavlo::message::testing
