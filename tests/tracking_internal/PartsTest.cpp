// The library's parts one by one through the bound library: the decompression stream, the dump
// player, the raw-data cotask of recorded properties, filtered connections with a dump writer,
// and the optimizer, standalone tracking and residual calculator. A failed call leaves its
// out-references as they were.
#include "InternalTestObjects.h"

#include <kestrovanix/simmotion/TrackerFeeder.h>

#include <gtest/gtest.h>

#include <cmath>

namespace InternalTest {
namespace {

namespace Tasks = DeviceNetwork::Tasks::Zyl;
using InterfaceContract::ExceptionCode;

class DecodedPoints : public InterfaceContract::Implements<DecodedPoints, InterfaceContract::InterfacedObject,
                                                           Tasks::Tracking::IDeviceToHost> {
public:
    std::vector<std::uint64_t> frames;
    std::vector<ImageProcessing::OpticalPoint> points;
    void frameStart(const std::uint64_t& value) { frames.push_back(value); }
    void opticalPoint(const ImageProcessing::OpticalPoint& point) { points.push_back(point); }
    void temperature(const float&) {}
    void gyroscope(const Tasks::Tracking2::RawSample&) {}
    void accelerometer2(const Tasks::Tracking2::RawSample&) {}
    void accelerometer4(const Tasks::Tracking2::RawSample&) {}
    void accelerometer8(const Tasks::Tracking2::RawSample&) {}
    void accelerometer16(const Tasks::Tracking2::RawSample&) {}
};

TEST(LibraryParts, DecompressionStreamDecodesIntoItsTargetAndRefusesNone) {
    const ILibraryInternal internal = loadInternal();
    auto target = ObjectPtr<DecodedPoints>::create();
    Tasks::Tracking2::IDeviceToHost stream;
    internal.createOpticalPointsDecompressionStream(target.as<Tasks::Tracking::IDeviceToHost>(), stream);
    ASSERT_TRUE(stream);
    stream.frameStart(7);
    Tasks::Tracking2::OpticalPoint point{};
    point.x = 0x8000;
    point.y = 0x4000;
    stream.opticalPoint(point);
    EXPECT_EQ(target->frames, std::vector<std::uint64_t>{7});
    ASSERT_EQ(target->points.size(), 1u);

    KeptSlot out;
    const ExceptionCode code = internal.get()->table->createOpticalPointsDecompressionStream(
        internal.raw(), handOver(Tasks::Tracking::IDeviceToHost()), &out.slot);
    EXPECT_EQ(code, Codes::Pointer);
    EXPECT_TRUE(out.untouched());
}

TEST(LibraryParts, FailedCreationsLeaveTheirOutReferencesAndPassTheErrorOn) {
    const ILibraryInternal internal = loadInternal();
    const auto* table = internal.get()->table;
    const TemporaryFolder folder;
    const std::string missing = (folder / "missing.kxdump").string();

    KeptSlot player;
    EXPECT_EQ(
        table->createDumpPlayer(internal.raw(), Parameters::InString::toAbi(missing), LongBool(false), &player.slot),
        Codes::Fail);
    EXPECT_TRUE(player.untouched());
    IDumpPlayer none;
    EXPECT_EQ(failureOf([&] { internal.createDumpPlayer(missing, false, none); }),
              std::make_pair(Codes::Fail, std::string("cannot read from stream")));

    // A recording without calibration: the raw-data cotask cannot be built.
    std::vector<Property> noCalibration = trackerProperties();
    noCalibration.erase(noCalibration.begin());
    KeptSlot cotask, connection;
    EXPECT_NE(table->createTrackingDataCotask(
                  internal.raw(), &cotask.slot, &connection.slot, handOver(RecordedProperties::make(noCalibration)),
                  handOver(ObjectPtr<FrameBytesCallback>::create().as<ITrackingDataCallback>())),
              Codes::Ok);
    EXPECT_TRUE(cotask.untouched());
    EXPECT_TRUE(connection.untouched());

    KeptSlot filtered;
    IConnection someConnection;
    ITrackingDataCotask dataCotask;
    internal.createTrackingDataCotask(dataCotask, someConnection, RecordedProperties::make(),
                                      ObjectPtr<FrameBytesCallback>::create().as<ITrackingDataCallback>());
    EXPECT_EQ(
        table->filterConnection(internal.raw(), handOver(someConnection), handOver(IPacketFilter()), &filtered.slot),
        Codes::Pointer);
    EXPECT_TRUE(filtered.untouched());

    KeptSlot optimizer, tracking;
    EXPECT_EQ(table->createTrackingOptimizer(internal.raw(), handOver(IEnvironment()), 0.57f, &optimizer.slot),
              Codes::Pointer);
    EXPECT_EQ(table->createStandaloneTracking(internal.raw(), handOver(IEnvironment()), 0.57f, &tracking.slot),
              Codes::Pointer);
    EXPECT_TRUE(optimizer.untouched());
    EXPECT_TRUE(tracking.untouched());
}

TEST(LibraryParts, OptimizerStandaloneTrackingAndResidualCalculatorAnswerTheirFaces) {
    const ILibraryInternal internal = loadInternal();
    const IEnvironment environment = PlainEnvironment::make();

    ITrackingOptimizer optimizer;
    internal.createTrackingOptimizer(environment, 0.5735764f, optimizer);
    ASSERT_TRUE(optimizer);
    IEnvironment given;
    optimizer.getEnvironment(given);
    EXPECT_EQ(given.raw(), environment.raw());
    OptimizerStatus status;
    optimizer.getOptimizerStatus(status);
    EXPECT_EQ(status.iterationCount, 0u);

    IStandaloneTracking tracking;
    internal.createStandaloneTracking(environment, 0.5735764f, tracking);
    ASSERT_TRUE(tracking);
    EXPECT_TRUE(tracking.queryInterface<ITrackingOptimizer>());

    OptimizerState state{};
    state.rotation = {0, 0, 0, 1};
    ITrackingOptimizerResidualCalculator calculator;
    internal.createResidualCalculator(state, 0.5735764f, 0.02f, calculator);
    ASSERT_TRUE(calculator);
    OpticRay ray{};
    ray.ray = {0, 0, 1};
    KestrovanixMath::vector<float, 2> residual;
    float squaredError = -1;
    KestrovanixMath::matrix<float, 2, 3> position, velocity, rotation, bias;
    velocity(0, 0) = 99;
    calculator.calculateRayResidual(vec3f{0.3f, 0.2f, 4.0f}, ray, residual, squaredError, position, velocity, rotation,
                                    bias);
    EXPECT_GT(squaredError, 0.0f);
    EXPECT_EQ(velocity, (KestrovanixMath::matrix<float, 2, 3>{}));
    EXPECT_NE(position, (KestrovanixMath::matrix<float, 2, 3>{}));
}

// A raw-data cotask of recorded properties, its connection filtered through a dump writer: the
// dump holds the device's packets with direction bit 1 and the cotask's commands with bit 0,
// and its recording replayed into a second such cotask gives the same frames bit for bit.
TEST(LibraryParts, DumpWriterFilterRecordsBothDirectionsAndTheReplayGivesTheSameFrames) {
    const ILibraryInternal internal = loadInternal();
    const TemporaryFolder folder;
    const std::string path = (folder / "data.kxdump").string();
    const std::vector<Property> properties = trackerProperties();
    {
        std::ofstream header(path, std::ios::binary);
        const Bytes bytes = dumpHeader(properties);
        header.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    auto liveFrames = ObjectPtr<FrameBytesCallback>::create();
    auto device = ObjectPtr<RecordingDownstream>::create();
    std::vector<std::pair<std::uint8_t, Bytes>> sent;
    {
        ITrackingDataCotask cotask;
        IConnection connection;
        internal.createTrackingDataCotask(cotask, connection, RecordedProperties::make(properties),
                                          liveFrames.as<ITrackingDataCallback>());
        IPacketFilter filter;
        internal.createDumpWriterPacketFilter(path, filter);
        IConnection filtered;
        internal.filterConnection(connection, filter, filtered);
        filtered.setDataReceiver(device.as<IDataReceiver>());

        const Sim::WalkingCircle walk({});
        Sim::MarkerScene scene;
        for (int k = 0; k < 12; ++k)
            scene.markers.push_back({4.0 * std::cos(k * 0.52), 1.0 + 0.1 * k, 4.0 * std::sin(k * 0.52)});
        ConnectionOutput out(filtered);
        Sim::TrackerFeeder feeder(walk, scene, {});
        for (int k = 0; k < 40 * 24; ++k) feeder.step(out);
        sent = out.sent;
        filtered.setDataReceiver(IDataReceiver());
    }
    ASSERT_GT(liveFrames->frames.size(), 3u);
    const std::vector<std::pair<std::uint8_t, Bytes>> commands = device->packets();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(device->exposures().front(), 10u);

    IDumpPlayer devicePackets, cotaskPackets;
    internal.createDumpPlayer(path, true, devicePackets);
    internal.createDumpPlayer(path, false, cotaskPackets);
    EXPECT_EQ(playAll(devicePackets), sent);
    EXPECT_EQ(playAll(cotaskPackets), commands);

    IPropertyCollection recorded;
    devicePackets.getProperties(recorded);
    std::uint32_t count = 0;
    recorded.getPropertyCount(count);
    EXPECT_EQ(count, properties.size());
    for (int run = 0; run < 2; ++run) {
        auto replayFrames = ObjectPtr<FrameBytesCallback>::create();
        ITrackingDataCotask cotask;
        IConnection connection;
        internal.createTrackingDataCotask(cotask, connection, recorded, replayFrames.as<ITrackingDataCallback>());
        IDumpPlayer player;
        internal.createDumpPlayer(path, true, player);
        player.setDataReceiver(connection);
        for (LongBool more = true; more;) player.doPacket(more);
        player.setDataReceiver(IDataReceiver());
        EXPECT_EQ(replayFrames->frames, liveFrames->frames) << run;
    }
}

}  // namespace
}  // namespace InternalTest
