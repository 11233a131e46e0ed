/*
 * Runs the provider with the fake tracking library, and in many tests with a simulated tracker on
 * the network. A test builds the provider, calls getTrackingData until the tracking task has
 * started, then changes the fake's fields and reads the effect from the next call: the sample, the
 * application state, the log, the status bits and the restart count. The provider binds the same
 * fake object the test holds, so a changed field needs no rebuild. Faults of the exposure write
 * are set on the simulated tracker, faults of the task and its state on the fake.
 */
#include "FakeTrackingFixture.h"

#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/devicenetwork/ILibrary.h>
#include <kestrovanix/sim/Wire.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace KxTest {
namespace {

namespace DeviceNetwork = Kestrovanix::DeviceNetwork;
namespace Sim = Kestrovanix::Sim;
using spdlog::level::critical;
using spdlog::level::info;
using namespace std::chrono_literals;

class ProviderOverFakeTest : public FakeTrackingTest {};

TEST_F(ProviderOverFakeTest, WithoutATrackerTheFirstCallReportsItDisconnected) {
    build();
    EXPECT_EQ(appState(), AppState::Initializing);
    EXPECT_FALSE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::ZylDisconnected);
    // Nothing has changed in the network since the first call, so the second one leaves the state
    // alone. A state set by hand shows this: had the call written again, it would read
    // ZylDisconnected.
    _status->setState(AppState::Tracking3Dof);
    EXPECT_FALSE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Tracking3Dof);
    EXPECT_TRUE(fake.startedOn.empty());
    EXPECT_EQ(_restarts, 0);
}

// A failed run's Error outlasts a network that has not searched yet, up to the discovery bound from
// the network's creation; a tracker that is there would have been found by then, so an unplugged
// one then shows as "Zyl disconnected".
TEST_F(ProviderOverFakeTest, AFailedRunsErrorLastsUntilTheDiscoveryBoundWithoutATracker) {
    const auto start = TrackingDataProvider::Clock::now();
    auto now = start;
    // The clock reads the local variable by reference, so the loop moves time by assigning to it.
    // It is installed before build, so that the network's creation is stamped with start and the
    // bound counts from there.
    _now = [&] { return now; };
    build();
    _status->setState(AppState::Error);
    const struct {
        std::chrono::milliseconds after;
        // The bound is 3000 ms and belongs to the later side: at 2999 ms the Error still stands,
        // at 3000 ms it gives way.
        AppState state;
    } calls[] = {{0ms, AppState::Error},
                 {2999ms, AppState::Error},
                 {3000ms, AppState::ZylDisconnected},
                 {60000ms, AppState::ZylDisconnected}};
    for (const auto& call : calls) {
        SCOPED_TRACE(call.after.count());
        now = start + call.after;
        EXPECT_FALSE(_provider->getTrackingData());
        EXPECT_EQ(appState(), call.state);
    }
    EXPECT_TRUE(fake.startedOn.empty());
}

// Each retry of a run that fails once it sends: the Error stays while the new network searches,
// the first sample shows the tracking state, and the lines each start repeats go to debug level
// once a failure is kept.
TEST_F(ProviderOverFakeTest, AFailedRunsErrorStaysThroughRetriesUntilTheTrackersFirstSample) {
    SimLink sim;
    // With time standing still the discovery bound cannot pass, so a slow search on a loaded
    // machine cannot turn the Error into ZylDisconnected and fail the test.
    const auto frozen = TrackingDataProvider::Clock::now();
    _now = [frozen] { return frozen; };
    fake.extrapolated = stateInStage(2);
    buildForSim();
    // Round 0 is the first run, with no failure kept; rounds 1 and 2 are the retries, which gives
    // one line at info level and two at debug level below.
    for (int retry = 0; retry < 3; ++retry) {
        SCOPED_TRACE(retry);
        if (retry > 0) {
            // As the run loop does with the run before: its failure kept, the board on Error.
            _status->runFailures().record("Socket error");
            _status->setState(AppState::Error);
            rebuild();
        }
        ASSERT_TRUE(eventually([&] {
            // The Error is checked only after calls that gave no sample, since the call that
            // returns the first one also changes the state.
            if (_provider->getTrackingData()) return true;
            if (retry > 0) {
                EXPECT_EQ(appState(), AppState::Error);
            }
            return false;
        }));
        EXPECT_EQ(appState(), AppState::Tracking6Dof);
    }
    // The first run's lines at info level, the retries' at debug level.
    const auto count = [&](spdlog::level::level_enum level, const std::string& prefix) {
        std::size_t n = 0;
        // The comparison adds 1 or 0. Texts are matched by their beginning because the update id
        // at the end differs.
        for (const LogLine& line : _log->lines()) n += line.level == level && line.text.starts_with(prefix);
        return n;
    };
    for (const std::string routine : {"TrackingDataProvider::getTrackingData(): Device network changed, update id: ",
                                      "TrackingDataProvider::getTrackingData(): Set zyl exposure to value 150"}) {
        SCOPED_TRACE(routine);
        EXPECT_EQ(count(info, routine), 1u);
        EXPECT_EQ(count(spdlog::level::debug, routine), 2u);
    }
}

TEST_F(ProviderOverFakeTest, AnAnnouncedTrackerGetsItsExposureAndATask) {
    SimLink sim;
    buildForSim();
    awaitStart();
    ASSERT_EQ(fake.startedOn.size(), 1u);
    EXPECT_TRUE(fake.startedWithNetworkAndEnvironment);
    // The exposure is stored on the tracker as text, the characters 150, not as a binary number.
    EXPECT_EQ(sim.tracker.property(0, "usr/Camera/Exposure"), Sim::textBytes("150"));
    EXPECT_EQ(logged(info, "TrackingDataProvider::getTrackingData(): Set zyl exposure to value 150"), 1u);
    EXPECT_TRUE(loggedPrefix("TrackingDataProvider::getTrackingData(): Device network changed, update id: "));
    EXPECT_EQ(_restarts, 1);
    EXPECT_EQ(_provider->getMCUTemp(fake.startedOn[0]), "41.5");
    EXPECT_EQ(_provider->getTrackingNode(), fake.startedOn[0]);
}

// The next run (a settings save) meets a tracker that no longer holds the property: deleted all
// the same, not a failure.
TEST_F(ProviderOverFakeTest, ANegativeExposureDeletesThePropertyOnEveryRun) {
    SimLink sim;
    _settings.zylExposure = -1;
    buildForSim();
    // The property has to be there first, or its absence after the start would prove nothing.
    ASSERT_TRUE(sim.tracker.property(0, "usr/Camera/Exposure"));
    awaitStart();
    EXPECT_FALSE(sim.tracker.property(0, "usr/Camera/Exposure"));
    rebuild();
    awaitStart();
    EXPECT_FALSE(sim.tracker.property(0, "usr/Camera/Exposure"));
    // Both runs log at info level, because no failure was recorded between them.
    EXPECT_EQ(logged(info, "TrackingDataProvider::getTrackingData(): Set zyl exposure to value -1"), 2u);
    EXPECT_FALSE(loggedPrefix("TrackingDataProvider::setZylExposure: Failed to set zyl exposure."));
}

TEST_F(ProviderOverFakeTest, ARefusedExposureWriteStillStartsTheTask) {
    SimLink sim;
    buildForSim();
    // Looking for the node does not start the task, so the fault set next is in place before the
    // first start writes the exposure.
    ASSERT_TRUE(eventually([&] { return _provider->getTrackingNode() != 0; }));
    sim.tracker.setLaunchFault(0, Sim::LaunchFault::Refuse);
    awaitStart();
    ASSERT_EQ(fake.startedOn.size(), 1u);
    EXPECT_EQ(logged(info,
                     "TrackingDataProvider::setZylExposure: Failed to set zyl exposure. Error message failed "
                     "to start prop task"),
              1u);
    EXPECT_EQ(logged(info, "TrackingDataProvider::getTrackingData(): Set zyl exposure to value 150"), 0u);
    // The refusal still holds for node 0, so the temperature read fails too and returns the
    // error's text in place of a value.
    EXPECT_EQ(_provider->getMCUTemp(fake.startedOn[0]), "failed to start prop task");
}

TEST_F(ProviderOverFakeTest, StatesFollowTheStageAndTheStateIsWrittenOnlyOnChange) {
    SimLink sim;
    buildForSim();
    awaitStart();
    fake.current = stateInStage(2);
    // Differs on purpose from the 9, 9, 9 that stateInStage puts into the extrapolated state, so
    // the check in the loop shows which of the two states the angular velocity is taken from.
    fake.current.localAngularVelocity = {0.25f, -0.5f, 1.0f};

    // Stage 0 counts as no tracking: no sample goes out and the tracker shows as disconnected.
    fake.extrapolated = stateInStage(0);
    EXPECT_FALSE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::ZylDisconnected);

    const struct {
        std::int32_t stage;
        AppState state;
    } stages[] = {{1, AppState::Tracking3Dof}, {2, AppState::Tracking6Dof}, {3, AppState::Tracking3Dof}};
    for (const auto& step : stages) {
        SCOPED_TRACE(step.stage);
        // The position changes with the stage (x is 0.1, 0.2, 0.3), so a sample kept from the step
        // before would not match.
        fake.extrapolated = stateInStage(step.stage, 0.1f * step.stage);
        const auto sample = _provider->getTrackingData();
        ASSERT_TRUE(sample);
        EXPECT_EQ(appState(), step.state);
        EXPECT_EQ(sample->pose, fake.extrapolated.pose);
        EXPECT_EQ(sample->velocity, fake.extrapolated.velocity);
        EXPECT_EQ(sample->stability.stage, step.stage);
        EXPECT_EQ(sample->localAngularVelocity, fake.current.localAngularVelocity);
    }
    // What the provider passed on its last calls: the placement, the time to look ahead in seconds
    // and the span for the angular velocity.
    EXPECT_EQ(fake.askedPlacement, fake.placement);
    EXPECT_EQ(fake.askedSeconds, 0.04f);
    EXPECT_EQ(fake.askedStateSpan, 0.05f);

    // Same stage: another tracking state stays, anything else is put right.
    _status->setState(AppState::Tracking6Dof);
    // The stage is still 3, which maps to Tracking3Dof, yet the Tracking6Dof set by hand survives
    // because the stage did not change. Error is not a tracking state and is replaced.
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Tracking6Dof);
    _status->setState(AppState::Error);
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Tracking3Dof);

    // The new time is used from the next call on, without a rebuild or a new task.
    _provider->setExtrapolationTime(0.25f);
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(fake.askedSeconds, 0.25f);
    EXPECT_EQ(logged(spdlog::level::trace, "TrackingDataProvider::setExtrapolationTime(): new value 0.25"), 1u);
}

TEST_F(ProviderOverFakeTest, ASampleTheSameForASecondIsAStallUntilANewOne) {
    SimLink sim;
    buildForSim();
    awaitStart();
    fake.extrapolated = stateInStage(2);
    // Taken before the first sample, so the time measured here cannot come out shorter than the
    // provider's own second.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Tracking6Dof);
    ASSERT_TRUE(eventually(
        [&] {
            // A stalled tracker's last pose still goes out.
            EXPECT_TRUE(_provider->getTrackingData());
            return appState() == AppState::Error;
        },
        std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const std::string stalled =
        "TrackingDataProvider::getTrackingData(): the tracker stalled: its sample has not changed for 1 s while its "
        "node is in the network";
    // Many calls were made while waiting, yet the stall is logged once, when it begins.
    EXPECT_EQ(logged(spdlog::level::err, stalled), 1u);

    // The angular velocity comes from another call and tells nothing; one bit of the velocity does.
    fake.current.localAngularVelocity = {1.0f, 2.0f, 3.0f};
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Error);
    // Moves the velocity to the next float value, the smallest change there is: samples are
    // compared exactly, without a tolerance.
    fake.extrapolated.velocity[0] = std::nextafter(fake.extrapolated.velocity[0], 1.0f);
    ASSERT_TRUE(_provider->getTrackingData());
    EXPECT_EQ(appState(), AppState::Tracking6Dof);
    EXPECT_EQ(logged(info, "TrackingDataProvider::getTrackingData(): the tracker's samples move again"), 1u);
    EXPECT_EQ(logged(spdlog::level::err, stalled), 1u);
}

TEST_F(ProviderOverFakeTest, NoStallOnceTheTrackersNodeHasLeftTheNetwork) {
    // Held in an optional so that the tracker can be taken off the network in the middle of the
    // test while the provider lives on.
    std::optional<SimLink> sim(std::in_place);
    buildForSim();
    awaitStart();
    fake.extrapolated = stateInStage(2);
    ASSERT_TRUE(_provider->getTrackingData());
    // The fake task runs on; its node is gone.
    sim.reset();
    ASSERT_TRUE(eventually([&] { return _provider->getTrackingNode() == 0; }));
    const auto gone = std::chrono::steady_clock::now();
    // 1.5 s is longer than the 1 s that makes a stall. The sample stays the same all the while, so
    // only the missing node keeps the state from turning to Error.
    while (std::chrono::steady_clock::now() - gone < std::chrono::milliseconds(1500)) {
        ASSERT_TRUE(_provider->getTrackingData());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(appState(), AppState::Tracking6Dof);
}

TEST_F(ProviderOverFakeTest, AnEmptyCotaskReportsTheTrackerDisconnectedAndStillRestarts) {
    SimLink sim;
    fake.emptyCotask = true;
    buildForSim();
    awaitStart();
    EXPECT_EQ(appState(), AppState::ZylDisconnected);
    // An empty task may be asked for again on a later call, so the number of starts is not fixed;
    // the restart callback has to run once for each.
    EXPECT_EQ(_restarts, static_cast<int>(fake.startedOn.size()));
    EXPECT_EQ(fake.liveObjects, 2);  // the library and the constructor
}

TEST_F(ProviderOverFakeTest, AFailedStartIsCriticalAndSetsBitFour) {
    SimLink sim;
    fake.startError = "node: busy";
    buildForSim();
    // The start fails inside getTrackingData, not in build, and only once the tracker has been
    // found. Calls before that return normally, so the loop ends only through the exception.
    EXPECT_TRUE(eventually([&] {
        try {
            _provider->getTrackingData();
            return false;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "node: busy");
            return true;
        }
    }));
    EXPECT_EQ(logged(critical, "TrackingDataProvider::getTrackingData(): start tracking task failed"), 1u);
    EXPECT_EQ(trackingBits(), 1u << 4);
    // The restart callback does not run for a start that threw.
    EXPECT_EQ(_restarts, 0);
}

TEST_F(ProviderOverFakeTest, AFailedStateReadSetsBitFourAndPassesTheError) {
    SimLink sim;
    buildForSim();
    awaitStart();
    fake.extrapolated = stateInStage(2);
    for (const bool extrapolatedFails : {true, false}) {
        SCOPED_TRACE(extrapolatedFails);
        // Cleared in each round, or the bit left by the first failure would hide a second one that
        // sets none. Both errors are reset as well, so just one of the two reads fails.
        _status->trackingStatus->bits = 0;
        fake.extrapolatedError.reset();
        fake.stateError.reset();
        (extrapolatedFails ? fake.extrapolatedError : fake.stateError) = "no state";
        try {
            _provider->getTrackingData();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "no state");
        }
        EXPECT_EQ(trackingBits(), 1u << 4);
    }
}

TEST_F(ProviderOverFakeTest, AFinishedTaskIsReleasedAndANewOneStarted) {
    SimLink sim;
    buildForSim();
    awaitStart();
    ASSERT_EQ(fake.startedOn.size(), 1u);
    // Ends the task from the library's side. The provider notices on a later call, frees the
    // finished task and starts another on the same tracker.
    fake.finishStartedTasks();
    awaitStart();
    EXPECT_EQ(fake.freed, std::vector<std::string>{"cotask"});
    EXPECT_EQ(fake.startedOn.size(), 2u);
    EXPECT_EQ(_restarts, 2);
    // The library, the constructor and the new task; a fourth object would mean that the finished
    // task was not freed.
    EXPECT_EQ(fake.liveObjects, 3);
}

// A tracker that never answers: the task starts all the same once the write's wait is over, and a
// later start does not wait behind the write that still hangs.
TEST_F(ProviderOverFakeTest, AnUnansweredExposureWriteIsGivenUpAndTheTaskStarted) {
    SimLink sim;
    buildForSim();
    ASSERT_TRUE(eventually([&] { return _provider->getTrackingNode() != 0; }));
    // Unlike a refusal, a dropped launch brings no answer at all, so only the provider's own limit
    // of 500 ms ends the wait.
    sim.tracker.setLaunchFault(0, Sim::LaunchFault::Drop);
    awaitStart();
    ASSERT_EQ(fake.startedOn.size(), 1u);
    const std::string failure = "TrackingDataProvider::setZylExposure: Failed to set zyl exposure. Error message ";
    EXPECT_EQ(logged(info, failure + "no answer from the tracker to the write of usr/Camera/Exposure within 500 ms"),
              1u);
    EXPECT_EQ(logged(info, "TrackingDataProvider::getTrackingData(): Set zyl exposure to value 150"), 0u);

    // The second start comes while the first write still hangs. It gives up on the exposure at
    // once, with a message of its own, and starts the task.
    fake.finishStartedTasks();
    awaitStart();
    EXPECT_EQ(fake.startedOn.size(), 2u);
    EXPECT_EQ(logged(info, failure + "an earlier write of usr/Camera/Exposure still waits for the tracker"), 1u);
}

TEST_F(ProviderOverFakeTest, DestructionReleasesEverythingInOrder) {
    {
        SimLink sim;
        buildForSim();
        awaitStart();
        // The provider goes first, while the simulated tracker is still there; the tracker follows
        // at the end of the block.
        _provider.reset();
    }
    EXPECT_EQ(fake.liveObjects, 0);
    // The task is freed before the constructor that made it, and the library last.
    EXPECT_EQ(fake.freed, (std::vector<std::string>{"cotask", "constructor", "library"}));
    EXPECT_EQ(logged(spdlog::level::trace, "TrackingDataProvider::~TrackingDataProvider()"), 1u);

    // The network is gone with its filter: the same filter is free again.
    auto library =
        Kestrovanix::InterfaceContract::getLibraryInterface<DeviceNetwork::ILibrary>(deviceNetworkFile.c_str());
    // A network that still held this filter would make createNetwork fail, as the construction
    // tests show, so a valid network here proves that the provider let go of its own.
    DeviceNetwork::IDeviceFilter filter;
    library.createFilter(filter);
    filter.addUsbDevice(DeviceNetwork::Constants::AllUsbDevices);
    DeviceNetwork::INetwork network;
    library.createNetwork(filter, network);
    EXPECT_TRUE(network);
}

}  // namespace
}  // namespace KxTest
