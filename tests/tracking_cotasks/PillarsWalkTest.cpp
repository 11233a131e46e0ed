// The default cotask end to end: started by its constructor over a network in the test's
// hands, fed the packets of a tracker walking a circle in a room of pillars (the real pillars
// plug-in), it reaches six degrees of freedom on the truth.
#include "FakeNetwork.h"

#include "../tracking_optimizer/PillarsScene.h"
#include "PluginSupport.h"
#include "cotasks/CotaskConstructors.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

namespace Kestrovanix::CotaskTest {
namespace {

TEST(CotaskPillarsWalk, ReachesSixDegreesOfFreedomOnTheTruth) {
    const std::vector<PillarsTest::DirectedPillar> room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    PillarsTest::IEnvironment environment;
    PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                environment);
    ASSERT_TRUE(environment);
    Sim::MarkerScene scene = OptimizerTest::pillarsScene(room);
    scene.maxViewAngle = 1.2;
    scene.minDistance = 1.5;
    scene.maxDistance = 4.5;
    Sim::WalkingCircle::Parameters parameters;
    parameters.centre = {5.0, 1.3, 5.0};
    parameters.tilt = 0.05;
    const Sim::WalkingCircle walk(parameters);

    auto [fake, network] = FakeNetwork::make();
    fake->viewAngle = floatBytes(1.3f);
    const auto constructor =
        ObjectPtr<CotaskConstructorInterfaceImplementation<TrackingCotask2>>::create().as<ITrackingCotaskConstructor>();
    ITrackingCotask cotask;
    constructor.startTask(network, 1, environment, cotask);
    ASSERT_TRUE(cotask);

    ConnectionOutput out(fake->connection);
    Sim::TrackerFeeder feeder(walk, scene, {});
    constexpr int frames = 200;
    // The worker's turn at every frame: it has taken in each one before the next comes.
    for (int k = 0; k <= 40 * frames; ++k) {
        feeder.step(out);
        if (k % 40 == 0) {
            ASSERT_TRUE(KxTest::othersSettle()) << "frame " << k / 40;
        }
    }
    out = ConnectionOutput(Interop::IConnection());
    fake->endTask();  // the worker stops; the state holds still

    State state;
    cotask.getState(0.05f, state);
    EXPECT_EQ(state.stability.stage, 2);
    const Sim::TruthSample truth = walk.at(frames * 40 * Sim::sampleStep);
    EXPECT_LT(KestrovanixMath::norm(state.pose.position - KestrovanixMath::vectorCast<float>(truth.position)), 0.005f);
    EXPECT_LT(PillarsTest::angleBetween(state.pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation)),
              0.2f * 0.0174533f);

    // A camera 0.1 m behind the tracker along its z axis: moved back along the rotated z axis,
    // with the lever arm's velocity.
    State camera;
    using Pose = KestrovanixMath::poseP3Q<float>;
    cotask.getExtrapolatedState(Pose{{0.0f, 0.0f, 0.1f}, {0, 0, 0, 1}}, 0.02f, camera);
    cotask.getExtrapolatedState(Pose{{}, {0, 0, 0, 1}}, 0.02f, state);
    const vec3f back = KestrovanixMath::mul(state.pose.rotation, vec3f{0.0f, 0.0f, 0.1f});
    const vec3f lever = KestrovanixMath::mul(
        state.pose.rotation, KestrovanixMath::cross(vec3f{0.0f, 0.0f, 0.1f}, state.localAngularVelocity));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(camera.pose.position[i], state.pose.position[i] - back[i], 1e-6f);
        EXPECT_NEAR(camera.velocity[i], state.velocity[i] + lever[i], 1e-6f);
    }
    EXPECT_GT(KestrovanixMath::norm(state.localAngularVelocity), 0.1f);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
