#pragma once
// A test program that links kx_test_allocation_counter has its operator new and delete
// replaced: while counting is on, every operator new of the process is counted, and each thread
// counts its own besides.
#include <atomic>
#include <cstddef>

namespace KxTest {

extern std::atomic<bool> countingAllocations;
extern std::atomic<std::size_t> allocationCount;
// This thread's operator new calls while counting was on, since the thread began.
std::size_t threadAllocationCount();

// The operator new calls this thread makes while running f.
template <class F>
std::size_t allocationsOf(F&& f) {
    const bool counting = countingAllocations.exchange(true);
    const std::size_t before = threadAllocationCount();
    f();
    const std::size_t count = threadAllocationCount() - before;
    countingAllocations = counting;
    return count;
}

}  // namespace KxTest
