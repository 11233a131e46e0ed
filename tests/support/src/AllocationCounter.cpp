#include <kestrovanix/testsupport/AllocationCounter.h>

#include <cstdlib>
#include <new>

namespace KxTest {

std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocationCount{0};

namespace {
thread_local std::size_t threadAllocations = 0;
}

std::size_t threadAllocationCount() {
    return threadAllocations;
}

}  // namespace KxTest

// Kept out of line: g++ would pair an inlined malloc/free with the callers' new-expressions
// and warn of a mismatch.
namespace {
[[gnu::noinline]] void* allocate(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    if (KxTest::countingAllocations.load(std::memory_order_relaxed)) {
        KxTest::allocationCount.fetch_add(1, std::memory_order_relaxed);
        ++KxTest::threadAllocations;
    }
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
