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
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
// Replaced too, so that what it hands out (a stable sort's buffer) meets the delete above, not the
// sanitizer's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (KxTest::countingAllocations.load(std::memory_order_relaxed)) {
        KxTest::allocationCount.fetch_add(1, std::memory_order_relaxed);
        ++KxTest::threadAllocations;
    }
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
