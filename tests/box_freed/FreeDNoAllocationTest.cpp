// Encoding one packet allocates nothing: every operator new of the process is counted while it runs.
#include "freed/FreeD_D1.h"

#include <gtest/gtest.h>
#include <kestrovanix/testsupport/AllocationCounter.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool>& counting = KxTest::countingAllocations;
std::atomic<std::size_t>& allocations = KxTest::allocationCount;
}  // namespace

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
