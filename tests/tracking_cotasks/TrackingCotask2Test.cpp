// The default cotask: time arguments, the state before any frame, placements, the wake
// handshake under a flood of frames and the two finalisers in either order.
#include "CotaskTestObjects.h"

#include "../tracking_optimizer/OptimizerFixtures.h"
#include "cotasks/TrackingCotask2.h"

#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace Kestrovanix::CotaskTest {
namespace {

using Cotask2Ptr = ObjectPtr<TrackingCotask2>;
using quatf = KestrovanixMath::quaternion<float>;
using Pose = KestrovanixMath::poseP3Q<float>;

// Hands the scripted environment out as the interface that the cotask constructor takes; the
// temporary object pointer goes at the end of the statement, so the returned reference is what
// keeps the object alive.
Zyl::Environment::IEnvironment scriptedEnvironment() {
    return ObjectPtr<OptimizerTest::ScriptedEnvironment>::create().as<Zyl::Environment::IEnvironment>();
}

// The plausible calibration carries an optics-to-body rotation.
Cotask2Ptr makeCotask2() {
    return Cotask2Ptr::create(FakeProperties::make(floatBytes(1.2f), Sim::makeCalibrationRecord()),
                              scriptedEnvironment());
}

// The index is streamed into the failure message, so a mismatch names the axis that is off.
void expectNear(const vec3f& got, const vec3f& want, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

TEST(TrackingCotask2Test, SecondsBecomeTicksInSinglePrecisionAndAreBounded) {
    // One tick is 100 ns, so a second is 10,000,000 ticks: 0.02 s gives 200,000 and -0.01 s gives
    // -100,000.
    EXPECT_EQ(TrackingCotask2::ticksOf(0.02f).count(), 200000);
    EXPECT_EQ(TrackingCotask2::ticksOf(-0.01f).count(), -100000);
    // Near 1e13 neighbouring floats lie 2^20 = 1,048,576 apart, so 1e6 * 1e7 rounds down by
    // 172,032 to this value. A product taken in double precision would give exactly 1e13 and fail
    // here.
    EXPECT_EQ(TrackingCotask2::ticksOf(1e6f).count(), 9'999'999'827'968);  // the float product

    auto cotask = makeCotask2();
    const ITrackingCotask face = cotask.as<ITrackingCotask>();
    // The two finite values lie just past the bound on either side; the others would have no
    // meaningful tick count.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1.5e6f, -1.5e6f}) {
        State state;
        try {
            face.getExtrapolatedState(Pose{{}, {0, 0, 0, 1}}, bad, state);
            ADD_FAILURE() << bad;
        } catch (const InterfaceContract::Exception& e) {
            EXPECT_EQ(e.code(), InterfaceContract::Codes::InvalidArgument);
            EXPECT_EQ(e.message(), "seconds: must be finite, within ±1e6");
        }
        // The plain getter applies the same bound to its argument as the extrapolating one.
        EXPECT_THROW(face.getState(bad, state), InterfaceContract::Exception);
    }
}

TEST(TrackingCotask2Test, BeforeAnyFrameTheInitialStateIsReExpressedForThePlacement) {
    auto cotask = makeCotask2();
    const ITrackingCotask face = cotask.as<ITrackingCotask>();
    const quatf inverse = cotask->opticsToBodyInverse();
    // This is the calibration record's rotation vector turned into a quaternion. Multiplied by the
    // stored inverse it must give the identity, whose dot product with (0, 0, 0, 1) is 1.
    const quatf rotation = KestrovanixMath::quaternionFromRotationVector(vec3f{0.012f, -0.021f, 0.004f});
    EXPECT_NEAR(KestrovanixMath::dot(inverse * rotation, quatf{0, 0, 0, 1}), 1.0f, 1e-6f);

    State state;
    face.getState(0.05f, state);
    EXPECT_EQ(state.stability.stage, 0);
    expectNear(state.pose.position, {0.0f, 1.68f, 0.0f}, 1e-6f);
    // Compared exactly, not within a tolerance: before any frame the orientation is the stored
    // inverse itself.
    EXPECT_EQ(state.pose.rotation, inverse);

    // A tracker 0.1 m along the camera's z axis: the camera sits 0.1 m back along the
    // rotated z axis.
    const Pose placement{{0.0f, 0.0f, 0.1f}, {0, 0, 0, 1}};
    face.getExtrapolatedState(placement, 0.02f, state);
    EXPECT_EQ(state.stability.stage, 0);
    expectNear(state.pose.position, vec3f{0.0f, 1.68f, 0.0f} - KestrovanixMath::mul(inverse, vec3f{0, 0, 0.1f}), 1e-6f);
    // Nothing turns yet, so the 0.1 m offset of the placement adds no velocity.
    expectNear(state.velocity, {}, 1e-7f);

    // A turned placement turns the orientation by its inverse.
    const quatf quarter = KestrovanixMath::quaternionFromAxisAngle(vec3f{0, 1, 0}, 1.5707964f);
    // With no offset and no extrapolation only the rotation of the placement can act. It is
    // multiplied on the right, as its conjugate.
    face.getExtrapolatedState(Pose{{}, quarter}, 0.0f, state);
    EXPECT_NEAR(KestrovanixMath::dot(state.pose.rotation, inverse * KestrovanixMath::conj(quarter)), 1.0f, 1e-6f);
}

// The packet thread hands on frames as fast as it can while this thread samples the wake count.
// Sampling may miss a peak, but a count above one seen at any moment fails the test.
TEST(TrackingCotask2Test, AFloodOfFramesNeverLeavesMoreThanOneWakePending) {
    auto cotask = makeCotask2();
    warmUp(*cotask);
    std::atomic<bool> done{false};
    std::thread packets([&] {
        for (int i = 0; i < 2000; ++i) {
            // The point comes before the frame start because a frame start closes the frame that
            // is being filled.
            cotask->opticalPoint({512, 330.0f, 250.0f});
            cotask->frameStart(0);
        }
        // Set after the last frame, so the sampling loop covers the whole flood.
        done = true;
    });
    std::uint64_t most = 0;
    while (!done.load()) most = std::max(most, cotask->pendingWakes());
    packets.join();
    EXPECT_LE(most, 1u);
    // The worker may or may not have taken the last wake by now, so both 0 and 1 are right.
    EXPECT_LE(cotask->pendingWakes(), 1u);
}

TEST(TrackingCotask2Test, EitherFinaliserMayComeFirstAndStatesStopChangingAfterTheNetworkSide) {
    for (const bool userFirst : {true, false}) {
        auto cotask = makeCotask2();
        // The raw pointer stays usable after the owning pointer is reset because the connection
        // and the user's interface each still hold a reference, one for each side of the cotask.
        TrackingCotask2* raw = cotask.get();
        Interop::IConnection connection = cotask->getConnection();
        ITrackingCotask face = cotask.as<ITrackingCotask>();
        cotask.reset();
        warmUp(*raw);
        raw->frameStart(0);
        if (userFirst) {
            face = ITrackingCotask();  // stops and joins the worker
            raw->frameStart(0);        // still processed, no wake taken
            connection = Interop::IConnection();
            // With the user's interface gone there is nothing left to read a state from, so the
            // checks below belong to the other order only.
            continue;
        }
        connection = Interop::IConnection();  // the network lets go
        LongBool finished{false};
        face.isTaskFinished(finished);
        EXPECT_TRUE(finished);
        State before;
        face.getState(0.05f, before);
        // A worker that went on would run now.
        ASSERT_TRUE(KxTest::othersSettle());
        State after;
        face.getState(0.05f, after);
        // Comparing the bytes covers the whole state, so a change in whichever field shows.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
