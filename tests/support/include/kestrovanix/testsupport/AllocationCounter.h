#pragma once
// A test program that links kx_test_allocation_counter has its operator new and delete
// replaced: while counting is on, every operator new of the process is counted.
#include <atomic>
#include <cstddef>

namespace KxTest {

extern std::atomic<bool> countingAllocations;
extern std::atomic<std::size_t> allocationCount;

}  // namespace KxTest
