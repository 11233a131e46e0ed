// Cotasks made by the library's tool face: variants side by side on one node, a tracking run
// recorded into a packet dump, and cotasks of recorded properties fed by a dump player, over a
// node in the test's hands and the simulated tracker's packets.
#include "InternalTestObjects.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>
#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace InternalTest {
namespace {

using namespace std::chrono_literals;
using InterfaceContract::ExceptionCode;

// 24 directions, 15 degrees apart, with three markers each: 72 in a circle of 4 m radius. The
// heights shift by 0, 0.1 or 0.2 m from one direction to the next, so the rows are not level.
Sim::MarkerScene ringScene() {
    Sim::MarkerScene scene;
    for (int k = 0; k < 24; ++k) {
        const double angle = 6.283185307179586 * k / 24.0;
        for (const double height : {0.3, 1.2, 2.1}) {
            scene.markers.push_back({4.0 * std::cos(angle), height + 0.1 * (k % 3), 4.0 * std::sin(angle)});
        }
    }
    scene.maxViewAngle = 1.0;
    return scene;
}

// Feeds frames of the walk into a connection; the cotasks' workers take in each frame before the
// next comes.
std::vector<std::pair<std::uint8_t, Bytes>> feed(const IConnection& connection, int frames,
                                                 const Sim::MarkerScene& scene = ringScene()) {
    // Each call starts the walk from its beginning. The returned packets are those sent into the
    // connection; callers that only want the cotasks fed ignore them.
    const Sim::WalkingCircle walk({});
    ConnectionOutput out(connection);
    Sim::TrackerFeeder feeder(walk, scene, {});
    for (int k = 0; k < 40 * frames; ++k) {
        feeder.step(out);
        // One frame takes 40 steps, and the wait comes at the first step of each: 40 frames make
        // 1600 steps with 40 waits. Without it the workers could fall behind and the outcome would
        // depend on thread timing.
        if (k % 40 == 0) {
            EXPECT_TRUE(KxTest::othersSettle()) << "frame " << k / 40;
        }
    }
    return out.sent;
}

std::int32_t stageOf(const ITrackingCotask& cotask) {
    State state;
    cotask.getState(0.05f, state);
    return state.stability.stage;
}

// Waits, without a bound on how fast it gets there, for the cotask's worker to move it on.
bool leavesInitialization(const ITrackingCotask& cotask) {
    // Stage 0 is the initialization; reaching any other stage counts, since the two variants need
    // not arrive at the same one.
    return KxTest::eventually([&] { return stageOf(cotask) != 0; });
}

TEST(SideBySide, BadVariantListsStartNothingAndLeaveTheOutReference) {
    const ILibraryInternal internal = loadInternal();
    auto [fake, network] = FakeNetwork::make();
    const IEnvironment environment = PlainEnvironment::make();
    // The raw table shows the returned code and whether the out slot was written. The wrapper
    // turns the same failure into an exception and is used for the message.
    const auto* table = internal.get()->table;
    struct Case {
        std::vector<TrackingVariant> variants;
        ExceptionCode code;
        std::string message;
    };
    const Case cases[] = {
        {{}, Codes::Fail, "variants: must be non-emty"},
        {{TrackingVariant::TrackingCotask2, TrackingVariant(5)},
         Codes::InvalidArgument,
         "variants: unknown tracking variant 5"},
        {{TrackingVariant(-1)}, Codes::InvalidArgument, "variants: unknown tracking variant -1"},
    };
    for (const Case& c : cases) {
        // Holds a marked slot, so a write of any kind is seen, even one that stores null.
        KeptSlot out;
        EXPECT_EQ(table->startSideBySide(internal.raw(), handOver(network), 1, handOver(environment),
                                         Parameters::InArray<TrackingVariant>::toAbi(c.variants), &out.slot),
                  c.code);
        EXPECT_TRUE(out.untouched());
        ITrackingCotaskList list;
        EXPECT_EQ(failureOf([&] { internal.startSideBySide(network, 1, environment, c.variants, list); }),
                  std::make_pair(c.code, c.message));
    }
    // Counted over all cases and both ways of calling. It includes the list whose first variant is
    // valid: the whole list has to be checked before anything starts.
    EXPECT_EQ(fake->taskStarts, 0);
}

// Variants 2 and 1 on one tracker: the list holds them in that order, both track, and the
// tracker hears only the first one's exposure.
TEST(SideBySide, BothVariantsTrackAndOnlyTheFirstCommandsTheTracker) {
    const ILibraryInternal internal = loadInternal();
    auto [fake, network] = FakeNetwork::make();
    ITrackingCotaskList list;
    internal.startSideBySide(network, 1, PlainEnvironment::make(),
                             std::vector{TrackingVariant::TrackingCotask2, TrackingVariant::LegacyTrackingCotask},
                             list);
    ASSERT_TRUE(list);
    std::uint32_t count = 0;
    list.getCount(count);
    // Asserted, not just expected, as the two elements are fetched next.
    ASSERT_EQ(count, 2u);
    ITrackingCotask first, second;
    list.getElement(0, first);
    list.getElement(1, second);
    // Before any frame, the default cotask holds its initial pose; the legacy one has none yet.
    ITrackingCotask lone;
    IConnection loneConnection;
    // Gets no packets, so its state stays the initial one and serves as the reference for the
    // first cotask.
    internal.createTrackingCotask(lone, loneConnection, TrackingVariant::TrackingCotask2, RecordedProperties::make(),
                                  PlainEnvironment::make());
    State initial, firstState, secondState;
    lone.getState(0.05f, initial);
    first.getState(0.05f, firstState);
    second.getState(0.05f, secondState);
    EXPECT_EQ(firstState.pose.position, initial.pose.position);
    // Tells the two variants apart, and so proves the order of the list.
    EXPECT_NE(secondState.pose.position, initial.pose.position);

    feed(fake->connection, 40);
    EXPECT_TRUE(leavesInitialization(first));
    EXPECT_TRUE(leavesInitialization(second));
    // A single entry: if the second variant's command got through as well, the list would be
    // longer.
    EXPECT_EQ(fake->downstream->exposures(), std::vector<std::uint32_t>{10});
    list = {};
    fake->endTask();
}

TEST(SideBySide, ANodeThatGivesNoTaskGivesNoList) {
    const ILibraryInternal internal = loadInternal();
    auto [fake, network] = FakeNetwork::make();
    // The node accepts the call but hands back no task. That is no error here: the call returns
    // normally and the list stays empty.
    fake->giveDownstream = false;
    ITrackingCotaskList list;
    const std::vector<TrackingVariant> variants{TrackingVariant::TrackingCotask2};
    internal.startSideBySide(network, 1, PlainEnvironment::make(), variants, list);
    EXPECT_FALSE(list);
    // The start was tried once, so the empty list comes from the node's answer and not from an
    // earlier check.
    EXPECT_EQ(fake->taskStarts, 1);

    // A failure thrown by the node, in contrast, must reach the caller with its code and message
    // unchanged.
    fake->startFailure = Exception(Codes::Fail, "Node is dead");
    EXPECT_EQ(failureOf([&] { internal.startSideBySide(network, 1, PlainEnvironment::make(), variants, list); }),
              std::make_pair(Codes::Fail, std::string("Node is dead")));
}

TEST(TrackingWithDump, RefusedCallsCreateNoFileAndLeaveTheOutReference) {
    const ILibraryInternal internal = loadInternal();
    const auto* table = internal.get()->table;
    const TemporaryFolder folder;
    const IEnvironment environment = PlainEnvironment::make();
    // Each case breaks one condition and leaves the others good, so the code and message belong to
    // that condition alone.
    struct Case {
        const char* name;
        std::string path;
        TrackingVariant variant;
        bool supported;
        std::optional<Exception> propertyFailure;
        ExceptionCode code;
        std::string message;
    };
    const Case cases[] = {
        {"unknown variant",
         (folder / "a.kxdump").string(),
         TrackingVariant(3),
         true,
         {},
         Codes::InvalidArgument,
         "variant: unknown tracking variant 3"},
        {"no tracking task",
         (folder / "b.kxdump").string(),
         TrackingVariant::TrackingCotask2,
         false,
         {},
         Codes::Fail,
         "node: does not support tracking task"},
        {"property task fails", (folder / "c.kxdump").string(), TrackingVariant::TrackingCotask2, true,
         Exception(0x80070005, "Access denied"), 0x80070005, "Access denied"},
        {"unwritable path",
         (folder / "no/such/folder.kxdump").string(),
         TrackingVariant::TrackingCotask2,
         true,
         {},
         Codes::Fail,
         "cannot write to stream"},
    };
    for (const Case& c : cases) {
        // A fresh node for each case keeps its settings and its count of task starts apart from
        // the others.
        auto [fake, network] = FakeNetwork::make();
        fake->supported = c.supported;
        fake->propertyFailure = c.propertyFailure;
        KeptSlot out;
        EXPECT_EQ(table->startTrackingWithDump(internal.raw(), Parameters::InString::toAbi(c.path), c.variant,
                                               handOver(network), 1, handOver(environment), &out.slot),
                  c.code)
            << c.name;
        EXPECT_TRUE(out.untouched());
        ITrackingCotask cotask;
        EXPECT_EQ(
            failureOf([&] { internal.startTrackingWithDump(c.path, c.variant, network, 1, environment, cotask); }),
            std::make_pair(c.code, c.message))
            << c.name;
        // The first three paths could be written, so a missing file there shows that the variant,
        // the node and its properties are dealt with before a dump is left on disk.
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
        // Covers the unwritable path too: the dump has to be open before the node is asked to
        // start, or a task would run with nowhere to record.
        EXPECT_EQ(fake->taskStarts, 0) << c.name;
    }
}

TEST(TrackingWithDump, ANodeWithoutListedPropertiesRecordsNone) {
    const ILibraryInternal internal = loadInternal();
    const TemporaryFolder folder;
    const std::string path = (folder / "empty.kxdump").string();
    auto [fake, network] = FakeNetwork::make();
    fake->listed.clear();  // the first key is empty
    ITrackingCotask cotask;
    internal.startTrackingWithDump(path, TrackingVariant::TrackingCotask2, network, 1, PlainEnvironment::make(),
                                   cotask);
    ASSERT_TRUE(cotask);
    // The cotask is released and the task ended before the file is read, so that the recording is
    // closed and complete.
    cotask = {};
    fake->endTask();
    // Compares the whole file: a header without properties and no packet behind it.
    EXPECT_EQ(fileBytes(path), dumpHeader({}));
}

// The start refused: the cotask comes back, its connection side already ended, and the dump
// keeps its header and properties.
TEST(TrackingWithDump, ANodeThatRefusesTheStartGivesAFinishedCotask) {
    const ILibraryInternal internal = loadInternal();
    const TemporaryFolder folder;
    const std::string path = (folder / "refused.kxdump").string();
    auto [fake, network] = FakeNetwork::make();
    // The same refusal gives no list in the side by side start; here a cotask is still returned,
    // already finished.
    fake->giveDownstream = false;
    ITrackingCotask cotask;
    internal.startTrackingWithDump(path, TrackingVariant::TrackingCotask2, network, 1, PlainEnvironment::make(),
                                   cotask);
    ASSERT_TRUE(cotask);
    LongBool finished = false;
    cotask.isTaskFinished(finished);
    EXPECT_TRUE(finished);
    // The header and the node's properties are on disk although no packet ever came, and nothing
    // follows them.
    EXPECT_EQ(fileBytes(path), dumpHeader(fake->properties));
}

TEST(TrackingCotaskOfRecording, OnlyCurrentVariantsAreMadeAndBadRecordingsLeaveTheOutReferences) {
    const ILibraryInternal internal = loadInternal();
    const auto* table = internal.get()->table;
    const IEnvironment environment = PlainEnvironment::make();
    // Variants that can't be made from a recording are not reported as an error: the call returns
    // Ok and leaves both slots as they were. A caller must therefore look at the references, not
    // only at the code.
    for (const TrackingVariant variant : {TrackingVariant::LegacyZylTracking, TrackingVariant(7)}) {
        KeptSlot cotask, connection;
        EXPECT_EQ(table->createTrackingCotask(internal.raw(), &cotask.slot, &connection.slot, variant,
                                              handOver(RecordedProperties::make()), handOver(environment)),
                  Codes::Ok);
        EXPECT_TRUE(cotask.untouched());
        EXPECT_TRUE(connection.untouched());
    }
    std::vector<Property> noViewAngle = trackerProperties();
    // Removes the second property, so this depends on the order in which trackerProperties lists
    // them.
    noViewAngle.erase(noViewAngle.begin() + 1);
    KeptSlot cotask, connection;
    EXPECT_EQ(
        table->createTrackingCotask(internal.raw(), &cotask.slot, &connection.slot, TrackingVariant::TrackingCotask2,
                                    handOver(RecordedProperties::make(noViewAngle)), handOver(environment)),
        Codes::Fail);
    // With a usable variant a missing property is a failure, and neither of the two references may
    // be written, not even the one that could be made first.
    EXPECT_TRUE(cotask.untouched());
    EXPECT_TRUE(connection.untouched());
}

}  // namespace
}  // namespace InternalTest
