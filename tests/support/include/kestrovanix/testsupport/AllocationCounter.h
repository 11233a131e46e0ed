#pragma once
// A test program that links kx_test_allocation_counter has its operator new and delete
// replaced: while counting is on, every operator new of the process is counted, and each thread
// counts its own besides. A program that needs more (failing chosen allocations, following the live bytes) sets
// hooks, which see every allocation whether or not counting is on.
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

// Any of them may be null.
struct AllocationHooks {
    // Before each operator new; throwing std::bad_alloc fails that allocation.
    void (*allocating)(std::size_t size) = nullptr;
    // Each block once it is handed out, and each block before it is given back.
    void (*allocated)(void* block) = nullptr;
    void (*releasing)(void* block) = nullptr;
};

// Replaces the hooks; set them before the threads whose allocations they must see start.
void setAllocationHooks(const AllocationHooks& hooks);

}  // namespace KxTest
