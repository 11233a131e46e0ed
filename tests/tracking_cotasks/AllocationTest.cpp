// Once warmed up, the per-sample path of the default cotask allocates nothing.
#include "CotaskStepRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

}  // namespace

// The replaced operator new takes its memory from malloc, so delete gives it back with free;
// g++ cannot see the pairing once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting.load()) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Kestrovanix::CotaskTest {
namespace {

TEST(CotaskAllocationTest, TenThousandStepsAfterWarmUpAllocateNothing) {
    CotaskStepRig rig;
    counting = true;
    for (int i = 0; i < 10000; ++i) rig.step();
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
