// A legacy cotask whose construction runs out of memory at any one allocation, before or after
// its optimizer thread started, fails with the allocation's error and leaves no thread behind.
#include "legacy/TrackingCotask.h"
#include "legacy/ZylTracking.h"

#include "CotaskFixtures.h"

#include <kestrovanix/testsupport/AllocationCounter.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <new>

namespace {

// Allocations of this thread left until the one that fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
thread_local long allocationCount = 0;
// Of the last construction that succeeded.
long constructionAllocations = 0;

void countOrFail(std::size_t) {
    ++allocationCount;
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
}

using namespace LegacyCotaskTest;
using Kestrovanix::Zyl::Environment::IEnvironment;

bool threadsReturnTo(int count) {
    return KxTest::eventually([&] { return threadCount() == count; });
}

// Builds the cotask with allocation number failing (counted from 0 on this thread; negative:
// none) and releases it; true when it was built. A failure must be the allocation's.
template <class Cotask>
bool buildFailingAt(long failing, const INetwork& network, const IEnvironment& environment) {
    KxTest::setAllocationHooks({.allocating = countOrFail});
    allocationsBeforeFailure = failing;
    try {
        allocationCount = 0;
        ObjectPtr<Cotask> cotask = ObjectPtr<Cotask>::create(network, node, environment);
        constructionAllocations = allocationCount;
        allocationsBeforeFailure = -1;
        return true;
    } catch (...) {
        allocationsBeforeFailure = -1;
        EXPECT_EQ(Kestrovanix::InterfaceContract::handleRemapException<Cotask>(nullptr), Codes::OutOfMemory)
            << "allocation " << failing;
        return false;
    }
}

// Each allocation of the construction fails in turn; the last ones come after the optimizer
// thread started. (A failure while the view angle is read only costs the angle.)
template <class Cotask>
void everyAllocationFailsInTurn() {
    const auto network = networkWith(recordOf(plainCalibration()));
    network->properties["sys/MaximumViewAngle.b"] = bytesOf(1.2f);
    const auto environment = ObjectPtr<RecordingEnvironment>::create();
    const INetwork networkFace = network.as<INetwork>();
    const IEnvironment environmentFace = environment.as<IEnvironment>();
    const int before = settledThreadCount();
    // The first construction also makes the process's one-time allocations.
    ASSERT_TRUE(buildFailingAt<Cotask>(-1, networkFace, environmentFace));
    ASSERT_TRUE(buildFailingAt<Cotask>(-1, networkFace, environmentFace));
    const long allocations = constructionAllocations;
    int failures = 0;
    for (long failing = 0; failing < allocations; ++failing) {
        failures += !buildFailingAt<Cotask>(failing, networkFace, environmentFace);
        ASSERT_TRUE(threadsReturnTo(before)) << "allocation " << failing << " left a thread";
    }
    EXPECT_GT(failures, 5);
    // The last one is made with the thread already running.
    EXPECT_FALSE(buildFailingAt<Cotask>(allocations - 1, networkFace, environmentFace));
    EXPECT_TRUE(threadsReturnTo(before));
}

TEST(LegacyCotaskOutOfMemory, Variant0LeavesNoThread) {
    everyAllocationFailsInTurn<Kestrovanix::Zyl::Tracking::Legacy::ZylTracking>();
}

TEST(LegacyCotaskOutOfMemory, Variant1LeavesNoThread) {
    everyAllocationFailsInTurn<Kestrovanix::Zyl::Tracking::Legacy::TrackingCotask>();
}

}  // namespace
