// Once warmed up, the per-sample path of the default cotask allocates nothing.
#include "CotaskStepRig.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <gtest/gtest.h>

namespace Kestrovanix::CotaskTest {
namespace {

TEST(CotaskAllocationTest, TenThousandStepsAfterWarmUpAllocateNothing) {
    CotaskStepRig rig;
    KxTest::allocationCount = 0;
    KxTest::countingAllocations = true;
    for (int i = 0; i < 10000; ++i) rig.step();
    KxTest::countingAllocations = false;
    EXPECT_EQ(KxTest::allocationCount.load(), 0u);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
