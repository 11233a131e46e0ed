// Encoding one packet allocates nothing: every operator new of the process is counted while it runs.
#include "freed/FreeD_D1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

// Kept out of line: g++ would pair an inlined malloc/free with the callers' new-expressions
// and warn of a mismatch.
[[gnu::noinline]] void* allocate(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace Kestrovanix::FreeDProtocol {
namespace {

TEST(FreeD_D1, EncodingAllocatesNothing) {
    Zyl::Tracking::State state{};
    state.pose.position = {1.5f, 2.5f, -3.5f};
    state.pose.rotation = {0.1f, 0.7f, -0.7f, 0.1f};
    Packet packet{};
    float sum = 0;
    counting = true;
    for (int i = 0; i < 100; ++i) {
        state.pose.position[0] += 0.01f;
        sum += encodeFreeD_D1(state, 1, i, 2 * i, 3 * i, packet).x;
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace Kestrovanix::FreeDProtocol
