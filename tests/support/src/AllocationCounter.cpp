#include <kestrovanix/testsupport/AllocationCounter.h>

#include <cstdlib>
#include <new>

namespace KxTest {

std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocationCount{0};

namespace {

thread_local std::size_t threadAllocations = 0;

// Atomic one by one: a hook may be read by a thread that allocates while the test sets it.
std::atomic<void (*)(std::size_t)> allocatingHook{nullptr};
std::atomic<void (*)(void*)> allocatedHook{nullptr};
std::atomic<void (*)(void*)> releasingHook{nullptr};

}  // namespace

std::size_t threadAllocationCount() {
    return threadAllocations;
}

void setAllocationHooks(const AllocationHooks& hooks) {
    allocatingHook = hooks.allocating;
    allocatedHook = hooks.allocated;
    releasingHook = hooks.releasing;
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
// Counts and allocates; null when the allocation fails.
void* countedAllocate(std::size_t size) noexcept {
    if (KxTest::countingAllocations.load(std::memory_order_relaxed)) {
        KxTest::allocationCount.fetch_add(1, std::memory_order_relaxed);
        ++KxTest::threadAllocations;
    }
    void* p = allocate(size);
    if (p != nullptr) {
        if (const auto hook = KxTest::allocatedHook.load(std::memory_order_relaxed)) hook(p);
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) {
    if (const auto hook = KxTest::allocatingHook.load(std::memory_order_relaxed)) hook(size);
    if (void* p = countedAllocate(size)) return p;
    throw std::bad_alloc();
}
// Replaced too, so that what it hands out (a stable sort's buffer) meets the delete above, not the
// sanitizer's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        if (const auto hook = KxTest::allocatingHook.load(std::memory_order_relaxed)) hook(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return countedAllocate(size);
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    if (const auto hook = KxTest::releasingHook.load(std::memory_order_relaxed)) hook(p);
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
