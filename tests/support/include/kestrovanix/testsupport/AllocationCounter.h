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

}  // namespace KxTest
