// Both legacy variants fed through their task connection with the packets a tracker walking
// slowly through a room of pillars would send, over the real pillars plug-in: they reach six
// degrees of freedom and follow the truth.
#include "legacy/TrackingCotask.h"
#include "legacy/ZylTracking.h"

#include "CotaskFixtures.h"
#include "CotaskTestObjects.h"
#include "PillarsScene.h"
#include "PluginSupport.h"

#include <kestrovanix/sim/PropertyStore.h>
#include <kestrovanix/simmotion/TrackerFeeder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace LegacyCotaskTest;
using Kestrovanix::Sim::TrackerFeeder;
using Kestrovanix::Sim::TruthSample;
using Kestrovanix::Sim::WalkingCircle;
using Kestrovanix::Zyl::Tracking::State;

constexpr int steps = 2000 * 20;  // 20 s
constexpr float degree = 0.017453292f;

struct Room {
    Room() : pillars(PillarsTest::randomRoom(16, 10.0f, 2.0f, 7)), scene(OptimizerTest::pillarsScene(pillars)) {
        PillarsTest::loadPlugin().createEnvironment(
            PillarsTest::layoutText(pillars, PillarsTest::Scheme::Kestrovanix()), environment);
        scene.maxViewAngle = 1.2;
        scene.minDistance = 1.5;
        scene.maxDistance = 4.5;
    }
    std::vector<PillarsTest::DirectedPillar> pillars;
    Kestrovanix::Sim::MarkerScene scene;
    PillarsTest::IEnvironment environment;
};

WalkingCircle::Parameters slowWalk() {
    WalkingCircle::Parameters p;
    p.centre = {5.0, 1.3, 5.0};
    p.radius = 1.0;
    p.angularSpeed = 0.2;
    p.bobAmplitude = 0.01;
    p.swayAmplitude = 0.03;
    p.tilt = 0.05;
    return p;
}

template <class Cotask>
void tracksTheWalk() {
    const Room room;
    ASSERT_TRUE(room.environment);
    auto network = networkWith(Kestrovanix::Sim::makeZeroDistortionCalibrationRecord());
    network->properties["sys/MaximumViewAngle.b"] = bytesOf(1.3f);
    const auto cotask = ObjectPtr<Cotask>::create(network.as<INetwork>(), node, room.environment);
    Kestrovanix::CotaskTest::ConnectionOutput out(cotask->getConnection());
    out.send(TaskProtocol::Tracking2::MessageId::Temperature, Kestrovanix::Sim::floatBytes(35.0f));

    const WalkingCircle walk(slowWalk());
    TrackerFeeder feeder(walk, room.scene, {});
    int checked = 0, stage2 = 0;
    float worstPosition = 0.0f, worstAngle = 0.0f;
    while (feeder.steps() < steps) {
        feeder.step(out);
        // Every frame, once the optimizer had ten seconds: the state at the newest sample.
        if (feeder.steps() % 40 != 0 || feeder.steps() < steps / 2) continue;
        // The optimizer thread has taken every frame so far, as it keeps up at the tracker's pace.
        ASSERT_TRUE(KxTest::othersSettle()) << "at step " << feeder.steps();
        const State s = cotask->getState(0.01f);
        ++checked;
        if (s.stability.stage != 2) continue;
        ++stage2;
        const TruthSample truth = walk.at((feeder.steps() - 1) * 0.0005);
        worstPosition = std::max(
            worstPosition, KestrovanixMath::norm(s.pose.position - KestrovanixMath::vectorCast<float>(truth.position)));
        worstAngle = std::max(worstAngle, PillarsTest::angleBetween(
                                              s.pose.rotation, KestrovanixMath::quaternionCast<float>(truth.rotation)));
    }
    EXPECT_GT(stage2, checked * 9 / 10);
    EXPECT_LT(worstPosition, 0.005f);
    EXPECT_LT(worstAngle, 0.3f * degree);
    std::printf("stage 2 in %d of %d frames; worst position %.2f mm, worst angle %.3f deg\n", stage2, checked,
                worstPosition * 1e3f, worstAngle / degree);
}

TEST(LegacyPillarsWalk, Variant0FollowsTheTruth) {
    tracksTheWalk<Kestrovanix::Zyl::Tracking::Legacy::ZylTracking>();
}

TEST(LegacyPillarsWalk, Variant1FollowsTheTruth) {
    tracksTheWalk<Kestrovanix::Zyl::Tracking::Legacy::TrackingCotask>();
}

}  // namespace
