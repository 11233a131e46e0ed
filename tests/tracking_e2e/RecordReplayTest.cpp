// A live run over TCP recorded into a dump, then replayed: the dump player feeds a raw-data
// cotask, and its frames go through the tracking parts alone, one iteration per frame.
#include "../tracking_internal/InternalTestObjects.h"
#include "EndToEndFixture.h"

#include <kestrovanix/tracking/ILibraryInternal.h>

#include <cmath>
#include <mutex>

namespace EndToEndTest {
namespace {

namespace Tracking = Kestrovanix::Zyl::Tracking;
using Kestrovanix::DeviceNetwork::CotaskPacketFilters::IDumpPlayer;
using Kestrovanix::DeviceNetwork::CotaskPacketFilters::IPropertyCollection;
using Kestrovanix::DeviceNetwork::Interop::IConnection;
using Kestrovanix::DeviceNetwork::Interop::IDataReceiver;
using Leap = Tracking::InertialLeap<float>;

// One tick is 100 ns. The tracking parts take times as whole ticks, while leaps carry their length
// in seconds.
constexpr std::int64_t ticksPerSecond = 10'000'000;
// 50 ms in ticks: 10,000,000 / 20 = 500,000.
constexpr std::int64_t window = ticksPerSecond / 20;

// What the raw-data cotask hands on, in order: finished frames and leaps still in progress.
struct DataEvent {
    // False marks a leap still in progress. Such an entry fills only the leap, so the replay tests
    // this flag before it reads the rays, the up vector or the saturation flags.
    bool frame;
    std::vector<Tracking::OpticRay> rays;
    vec3f up;
    Leap leap;
    LongBool accelerometerSaturated;
    LongBool gyroscopeSaturated;
};

// Keeps both kinds of callback in one list, because the replay needs their relative order to work
// out the times. The mutex guards that list in the callbacks and in the reader.
class DataRecorder
    : public Kestrovanix::InterfaceContract::Implements<DataRecorder, Kestrovanix::InterfaceContract::InterfacedObject,
                                                        Tracking::ITrackingDataCallback> {
public:
    void onTrackingFrame(std::span<const Tracking::OpticRay> rays, const vec3f& up, const Leap& leap,
                         LongBool accelerometer, LongBool gyroscope) {
        // The span only views the caller's rays, so they are copied into a vector that outlives
        // the callback.
        std::lock_guard lock(_mutex);
        _events.push_back({true, {rays.begin(), rays.end()}, up, leap, accelerometer, gyroscope});
    }
    void onIncompleteInertialLeapProgress(const Leap& leap) {
        std::lock_guard lock(_mutex);
        _events.push_back({false, {}, {}, leap, false, false});
    }
    void onTaskFinished() {}

    // Returns a copy made under the lock, so the caller can walk the events without holding it.
    std::vector<DataEvent> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }

private:
    mutable std::mutex _mutex;
    std::vector<DataEvent> _events;
};

// One replay of the dump: the tracked state after every frame and at the end of the data, in
// the body frame as the live cotask answers; and the data time the leaps add up to.
struct Replay {
    // One entry per frame plus a last one after all the data, so the size is the number of frames
    // + 1.
    std::vector<State> states;
    double seconds = 0.0;
};

// Works in two passes: the whole dump first runs through the data cotask into the recorder, then
// the recorded events drive a standalone tracking. Nothing in the second pass depends on when a
// callback came, only on its order.
Replay replay(const Tracking::ILibraryInternal& internal, const std::string& path,
              const PillarsTest::IEnvironment& environment) {
    IDumpPlayer player;
    internal.createDumpPlayer(path, false, player);
    IPropertyCollection properties;
    // The recorded properties are read before any packet is played, since the data cotask is built
    // from them.
    player.getProperties(properties);
    auto recorder = Kestrovanix::InterfaceContract::ObjectPtr<DataRecorder>::create();
    Tracking::ITrackingDataCotask data;
    IConnection connection;
    internal.createTrackingDataCotask(data, connection, properties, recorder.as<Tracking::ITrackingDataCallback>());
    KestrovanixMath::quaternion<float> opticsToBody;
    data.getOpticsToBodyRotation(opticsToBody);
    player.setDataReceiver(connection);
    // Starts true so that at least one packet is asked for; doPacket then updates the flag.
    // Nothing waits between this loop and the reading of the events, so the replay counts on the
    // callbacks having run by then.
    for (LongBool more = true; more;) player.doPacket(more);
    player.setDataReceiver(IDataReceiver());

    Tracking::IStandaloneTracking tracking;
    internal.createStandaloneTracking(environment, static_cast<float>(Sim::ZeroDistortionSphereD), tracking);
    Replay result;
    const auto inBody = [&] {
        State state{};
        tracking.getState(window, state);
        // Multiplying by the inverse on the right takes a body vector into the optics frame first
        // and then through the tracked rotation. Without it the comparison with the live pose
        // would be off by the fixed angle between the two frames.
        state.pose.rotation = state.pose.rotation * KestrovanixMath::inverse(opticsToBody);
        return state;
    };
    // The callback carries no time: a frame starts where the leaps before it end.
    std::int64_t time = 0;
    // Length of the leap in progress since the last frame, zero if there is none.
    double lastLeap = 0.0;
    for (const DataEvent& event : recorder->events()) {
        if (!event.frame) {
            tracking.addIncompleteLeap(time, event.leap);
            // Assigned, not summed: a later progress report replaces the earlier one. The time
            // stays put until the finished leap arrives with its frame.
            lastLeap = event.leap.dt;
            continue;
        }
        tracking.addTrackingFrame(time, event.rays, event.up, event.leap, event.accelerometerSaturated,
                                  event.gyroscopeSaturated);
        tracking.doIteration();
        result.states.push_back(inBody());
        // Rounded, because a float 0.02 is slightly below 0.02: times 10,000,000 it gives about
        // 199,999.996, which truncation would turn into 199,999 and lose a tick per frame.
        time += std::llround(static_cast<double>(event.leap.dt) * ticksPerSecond);
        // The finished leap is now part of the time; keeping the partial length as well would
        // count it twice.
        lastLeap = 0.0;
    }
    // Taken once more after the last event, so that a leap in progress behind the last frame is
    // included.
    result.states.push_back(inBody());
    result.seconds = static_cast<double>(time) / ticksPerSecond + lastLeap;
    return result;
}

TEST_F(EndToEnd, ARecordedRunReplaysIdenticallyAndEndsWhereTheLiveRunEnded) {
    const Tracking::ILibraryInternal internal = loadTrackingLibrary().queryInterface<Tracking::ILibraryInternal>();
    ASSERT_TRUE(internal);
    const InternalTest::TemporaryFolder folder;
    const std::string path = (folder / "walk.kxdump").string();

    const Sim::WalkingCircle walk(OptimizerTest::roomWalk());
    Sim::TrackingRun run(sim.tracker, walk, scene, {});
    ITrackingCotaskConstructor constructor;
    const auto node = supportedNode(constructor);
    ASSERT_TRUE(node);
    ITrackingCotask live;
    internal.startTrackingWithDump(path, Tracking::TrackingVariant::TrackingCotask2, network, *node, environment, live);
    ASSERT_TRUE(live);
    ASSERT_TRUE(run.waitForLaunch(1));
    constexpr std::int64_t samples = 6000;
    ASSERT_TRUE(run.runTo(samples));
    // The live state is taken once it has settled near the truth at the last sample, the same
    // moment at which the replay's last state stands.
    const State liveState = settledNear(live, truthAt(walk, samples), trackingBound);
    EXPECT_EQ(liveState.stability.stage, 2);
    sim.tracker.finishTask(0);
    ASSERT_TRUE(KxTest::eventually([&] { return finished(live); }));
    live = {};  // the recording ends with the task

    const Replay first = replay(internal, path, environment);
    const Replay second = replay(internal, path, environment);
    // Every sample of the run is in the dump: the leaps cover the data time.
    EXPECT_NEAR(first.seconds, static_cast<double>(samples) * Sim::sampleStep, 1e-4);
    // Guards the loop below against passing on a nearly empty replay.
    ASSERT_GT(first.states.size(), 100u);
    ASSERT_EQ(first.states.size(), second.states.size());
    // Compares bytes, not values within a tolerance: the two replays must agree to the last bit.
    for (std::size_t k = 0; k < first.states.size(); ++k)
        ASSERT_EQ(std::memcmp(&first.states[k], &second.states[k], sizeof(State)), 0) << "after frame " << k;

    const State& replayed = first.states.back();
    EXPECT_EQ(replayed.stability.stage, 2);
    // Positions are in metres, so this allows 1 mm. Against the live run closeness is enough; bit
    // equality is asked only between replays.
    EXPECT_LT(KestrovanixMath::norm(replayed.pose.position - liveState.pose.position), 0.001f);
    EXPECT_LT(PillarsTest::angleBetween(replayed.pose.rotation, liveState.pose.rotation), 0.1f * degree);
    const Error error = errorOf(replayed, truthAt(walk, samples));
    std::printf("replay: %.3f mm, %.4f deg from the live run; %.2f mm, %.3f deg from the truth\n",
                KestrovanixMath::norm(replayed.pose.position - liveState.pose.position) * 1e3f,
                PillarsTest::angleBetween(replayed.pose.rotation, liveState.pose.rotation) / degree,
                error.position * 1e3f, error.angle / degree);
    EXPECT_LT(error.position, trackingBound.position);
    EXPECT_LT(error.angle, trackingBound.angle);
}

}  // namespace
}  // namespace EndToEndTest
