// A tracking run recorded into a dump by the library, then replayed: the dump holds the node's
// properties and the tracker's packets, and a cotask of the recording fed by the dump player
// ends where the live cotask ended. Over the real pillars plug-in.
#include "InternalTestObjects.h"

#include "../tracking_optimizer/PillarsScene.h"
#include "PluginSupport.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

namespace InternalTest {
namespace {

constexpr int frames = 200;

// Frames of a walk through a room of pillars into a connection, the worker given its turn at
// every frame start; the packets sent, in order.
template <class Deliver>
void walkThePillars(const Sim::MarkerScene& scene, Deliver&& deliver) {
    Sim::WalkingCircle::Parameters parameters;
    parameters.centre = {5.0, 1.3, 5.0};
    parameters.tilt = 0.05;
    const Sim::WalkingCircle walk(parameters);
    struct Output : Sim::TaskOutput {
        Deliver& deliver;
        explicit Output(Deliver& d) : deliver(d) {}
        void send(std::uint8_t id, Sim::ByteView payload) override { deliver(id, payload); }
    } out(deliver);
    Sim::TrackerFeeder feeder(walk, scene, {});
    for (int k = 0; k <= 40 * frames; ++k) feeder.step(out);
}

// Hands a replayed packet on, giving the worker its turn at every frame start as the live
// run did: it takes in everything before the next packet comes.
class PacedReceiver
    : public InterfaceContract::Implements<PacedReceiver, InterfaceContract::InterfacedObject, IDataReceiver> {
public:
    explicit PacedReceiver(IConnection target) : _target(std::move(target)) {}
    void packet(const Packet& packet) {
        _target.packet(packet);
        if (packet.id == 0) {
            EXPECT_TRUE(KxTest::othersSettle());
        }
    }

private:
    const IConnection _target;
};

State finalState(const ITrackingCotask& cotask) {
    State state;
    cotask.getState(0.05f, state);
    return state;
}

TEST(RecordAndReplay, TheReplayedCotaskEndsWhereTheLiveOneEnded) {
    const std::vector<PillarsTest::DirectedPillar> room = PillarsTest::randomRoom(16, 10.0f, 2.0f, 7);
    PillarsTest::IEnvironment environment;
    PillarsTest::loadPlugin().createEnvironment(PillarsTest::layoutText(room, PillarsTest::Scheme::Kestrovanix()),
                                                environment);
    ASSERT_TRUE(environment);
    Sim::MarkerScene scene = OptimizerTest::pillarsScene(room);
    scene.maxViewAngle = 1.2;
    scene.minDistance = 1.5;
    scene.maxDistance = 4.5;

    const ILibraryInternal internal = loadInternal();
    const TemporaryFolder folder;
    const std::string path = (folder / "walk.kxdump").string();
    auto [fake, network] = FakeNetwork::make();
    fake->properties = trackerProperties(1.3f);
    fake->listed = fake->properties;

    ITrackingCotask live;
    internal.startTrackingWithDump(path, TrackingVariant::TrackingCotask2, network, 1, environment, live);
    ASSERT_TRUE(live);
    std::vector<std::pair<std::uint8_t, Bytes>> sent;
    walkThePillars(scene, [&](std::uint8_t id, Sim::ByteView payload) {
        sent.emplace_back(id, Bytes(payload.begin(), payload.end()));
        fake->connection.packet(Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
        if (id == 0) {
            EXPECT_TRUE(KxTest::othersSettle());
        }
    });
    ASSERT_TRUE(KxTest::othersSettle());
    fake->endTask();  // the worker stops, the dump is closed
    const State liveState = finalState(live);
    EXPECT_EQ(liveState.stability.stage, 2);

    const Bytes dump = fileBytes(path);
    const Bytes header = dumpHeader(fake->properties);
    ASSERT_GT(dump.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), dump.begin()));

    // This writer records the device's packets with direction bit 0.
    IDumpPlayer player;
    internal.createDumpPlayer(path, false, player);
    EXPECT_EQ(playAll(player), sent);

    internal.createDumpPlayer(path, false, player);
    IPropertyCollection recorded;
    player.getProperties(recorded);
    ITrackingCotask zylTracking;
    IConnection none;
    internal.createTrackingCotask(zylTracking, none, TrackingVariant::LegacyZylTracking, recorded, environment);
    EXPECT_FALSE(zylTracking);
    EXPECT_FALSE(none);

    ITrackingCotask replay;
    IConnection connection;
    internal.createTrackingCotask(replay, connection, TrackingVariant::TrackingCotask2, recorded, environment);
    ASSERT_TRUE(replay);
    player.setDataReceiver(ObjectPtr<PacedReceiver>::create(std::move(connection)).as<IDataReceiver>());
    for (LongBool more = true; more;) player.doPacket(more);
    ASSERT_TRUE(KxTest::othersSettle());
    player.setDataReceiver(IDataReceiver());  // the replayed task ends
    const State replayState = finalState(replay);
    EXPECT_EQ(replayState.stability.stage, 2);
    EXPECT_LT(KestrovanixMath::norm(replayState.pose.position - liveState.pose.position), 0.001f);
    EXPECT_LT(PillarsTest::angleBetween(replayState.pose.rotation, liveState.pose.rotation), 0.05f * 0.0174533f);
}

}  // namespace
}  // namespace InternalTest
