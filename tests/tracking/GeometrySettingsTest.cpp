/*
 * Drives the tracking library's geometry settings object through its interface: settings are made
 * from the bytes of a record or from a node's property, then read back, applied to samples and
 * printed. GeometrySettingsObject gets a library object for each test, and fromBytes makes the
 * settings under test. GeometrySettingsFromNode adds a FakeNetwork that serves the property from
 * memory or throws on request. Expected numbers come from a calibration simple enough to work out
 * by hand, or from an OpticsModel built on the same values. The failure tests look at codes and
 * messages, and at what becomes of references and out parameters.
 */
#include "CalibrationFixture.h"
#include "OpticsFixture.h"
#include "TrackingLibrary.h"

#include <kestrovanix/calibration/ZylGeometrySettingsSerialization.h>
#include <kestrovanix/optics/OpticsModel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace Kestrovanix::InterfaceContract;
using Kestrovanix::DeviceNetwork::INetwork;
using Kestrovanix::DeviceNetwork::NodeHandle;
using Kestrovanix::Zyl::GeometrySettings::GeometrySettings;
using Kestrovanix::Zyl::GeometrySettings::IGeometrySettings;
using Kestrovanix::Zyl::GeometrySettings::OpticsModel;
using Kestrovanix::Zyl::Tracking::ILibraryInternal;
using Vector2f = KestrovanixMath::vector<float, 2>;
using Vector3f = KestrovanixMath::vector<float, 3>;
using Vector3d = KestrovanixMath::vector<double, 3>;
using Bytes = std::vector<std::uint8_t>;

// A device network whose nodes hold property caches; it answers only property reads.
class FakeNetwork : public Implements<FakeNetwork, InterfacedObject, INetwork> {
public:
    std::map<NodeHandle, std::map<std::string, Bytes>> nodes;
    // While set, it is thrown by each property read before nodes is looked at, so it wins even
    // over a property that exists.
    std::optional<Exception> readFailure;

    void nodeGetBinaryProperty(NodeHandle node, std::string_view key, Bytes& value) {
        if (readFailure) throw *readFailure;
        auto found = nodes.find(node);
        // FailsWithTheNetworksCodeAndMessage expects this code and text, and those of the missing
        // property below, to come through the library unchanged; change them in both places.
        if (found == nodes.end()) throw Exception(Codes::Fail, "map::at");
        auto property = found->second.find(std::string(key));
        if (property == found->second.end())
            throw Exception(Codes::Fail, "Property " + std::string(key) + " doesn't exist");
        value = property->second;
    }

    void getUpdateId(std::uint32_t&) { unused(); }
    void getCurrentTime(std::uint64_t&) { unused(); }
    void getDeviceFilter(IInterface&) { unused(); }
    void getNodes(std::vector<NodeHandle>&) { unused(); }
    void nodeGetStatus(NodeHandle, std::uint32_t&) { unused(); }
    void nodeGetCurrentOutofsyncTime(NodeHandle, float&) { unused(); }
    void nodeIsTaskSupported(NodeHandle, const InterfaceID&, LongBool&) { unused(); }
    void nodeGetParent(NodeHandle, NodeHandle&) { unused(); }
    void nodeGetPhysicalPath(NodeHandle, std::string&) { unused(); }
    void nodeStartTask(NodeHandle, const InterfaceID&, const IInterface&, IInterface&) { unused(); }
    void nodeStartTask2(NodeHandle, const InterfaceID&, IInterface&) { unused(); }
    void nodeGetStringProperty(NodeHandle, std::string_view, std::string&) { unused(); }
    void nodeStartPropertyTask(NodeHandle, IInterface&) { unused(); }

private:
    // Throwing makes a test fail visibly should the library start to call anything but the
    // property read.
    [[noreturn]] static void unused() { throw Exception(Codes::NotImplemented, "not used by the tracking library"); }
};

Bytes recordOf(const GeometrySettings& values) {
    return Kestrovanix::Zyl::GeometrySettings::serializeGeometrySettings(values);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline gives no extra empty line after a final newline, so the line counts in the tests are
    // the numbers of lines written.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Gyroscope: 2 I and offset (3, 4, 5) at T = 2. Accelerometer: element (r, c) is
// 2 (3r + c + 1) at T = 2 and offset 0, so a transposed matrix shows.
GeometrySettings inertialCalibration() {
    GeometrySettings values = Kestrovanix::Zyl::GeometrySettings::plainCalibration();
    // The rows and their elements are named fields, not arrays; tables of pointers let the loops
    // below reach them by row and column.
    GeometrySettings::InertialRow* gyroRows[3] = {&values.gyroscope.x, &values.gyroscope.y, &values.gyroscope.z};
    GeometrySettings::InertialRow* accelRows[3] = {&values.accelerometer.x, &values.accelerometer.y,
                                                   &values.accelerometer.z};
    for (int r = 0; r < 3; ++r) {
        GeometrySettings::TemperatureLinear* gyro[3] = {&gyroRows[r]->x, &gyroRows[r]->y, &gyroRows[r]->z};
        GeometrySettings::TemperatureLinear* accel[3] = {&accelRows[r]->x, &accelRows[r]->y, &accelRows[r]->z};
        // Each pair is the intercept, then the slope over temperature. At T = 2 a gyroscope
        // diagonal gives 1 + 0.5 * 2 = 2, and accelerometer element (1, 0) gives 0 + 4 * 2 = 8.
        for (int c = 0; c < 3; ++c) {
            *gyro[c] = {r == c ? 1.0 : 0.0, r == c ? 0.5 : 0.0};
            *accel[c] = {0.0, 3.0 * r + c + 1};
        }
        // At T = 2 the offsets are 1 + 2 = 3, 2 + 2 = 4 and 3 + 2 = 5; at T = 0 they are 1, 2 and
        // 3.
        gyroRows[r]->offset = {r + 1.0, 1.0};
    }
    return values;
}

class GeometrySettingsObject : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test calls through an empty
    // interface.
    void SetUp() override { ASSERT_TRUE(internal); }

    IGeometrySettings fromBytes(const Bytes& record) const {
        IGeometrySettings settings;
        internal.createGeometrySettingsFromBytes(std::span<const std::uint8_t>(record), settings);
        EXPECT_TRUE(settings);
        return settings;
    }

    // Initialised anew for each test, as GoogleTest builds a fixture object per test; a test may
    // therefore reset it without harm to the next.
    ILibraryInternal internal = loadTrackingLibrary().queryInterface<ILibraryInternal>();
};

TEST_F(GeometrySettingsObject, GivesBackTheRecordAndItsValues) {
    const Bytes record = distinctRecord();
    IGeometrySettings settings = fromBytes(record);
    Bytes data;
    settings.getData(data);
    EXPECT_EQ(data, record);

    GeometrySettings values;
    // The temperature must not leak into the stored values: getParameters still gives the
    // calibration as the record holds it.
    settings.setTemperature(21.0f);
    settings.getParameters(values);
    // Byte 0 of the record is the version, so the values start at byte 1. Comparing raw memory
    // relies on GeometrySettings having the very layout of the record.
    EXPECT_EQ(std::memcmp(&values, record.data() + 1, sizeof(values)), 0);
}

TEST_F(GeometrySettingsObject, CorrectsInertialSamplesAtTheSetTemperature) {
    IGeometrySettings settings = fromBytes(recordOf(inertialCalibration()));
    // Starts at ones, so that the zeros expected below prove that the call wrote its result.
    Vector3d corrected{1.0, 1.0, 1.0};
    settings.gyroscopeRawToCorrectedD(Vector3d{4.0, 6.0, 8.0}, corrected);
    EXPECT_EQ(corrected, (Vector3d{}));  // nothing evaluated before the first temperature

    settings.setTemperature(2.0f);
    settings.gyroscopeRawToCorrectedD(Vector3d{4.0, 6.0, 8.0}, corrected);
    // Offset first, then matrix: (4 - 3) * 2 = 2, (6 - 4) * 2 = 4, (8 - 5) * 2 = 6.
    EXPECT_EQ(corrected, (Vector3d{2.0, 4.0, 6.0}));
    settings.accelerometerRawToCorrectedD(Vector3d{1.0, 0.0, 0.0}, corrected);
    // A unit x sample picks the first column, 2 * (1, 4, 7). A transposed matrix would give the
    // first row instead, (2, 4, 6).
    EXPECT_EQ(corrected, (Vector3d{2.0, 8.0, 14.0}));
    Vector3f correctedF;
    settings.accelerometerRawToCorrected(Vector3f{0.0f, 0.0f, 0.5f}, correctedF);
    // Half of the third column: 0.5 * (6, 12, 18).
    EXPECT_EQ(correctedF, (Vector3f{3.0f, 6.0f, 9.0f}));
    // The sample equals the offset at T = 2, so nothing is left for the matrix to scale.
    settings.gyroscopeRawToCorrected(Vector3f{3.0f, 4.0f, 5.0f}, correctedF);
    EXPECT_EQ(correctedF, (Vector3f{}));

    // At 0 every entry is its intercept: the raw offset (1, 2, 3) corrects to zero.
    settings.setTemperature(0.0f);
    settings.gyroscopeRawToCorrectedD(Vector3d{1.0, 2.0, 3.0}, corrected);
    EXPECT_EQ(corrected, (Vector3d{}));
    // The gyroscope matrix is the identity at 0, so one unit above the offset in x comes out as
    // exactly 1.
    settings.gyroscopeRawToCorrectedD(Vector3d{2.0, 2.0, 3.0}, corrected);
    EXPECT_EQ(corrected, (Vector3d{1.0, 0.0, 0.0}));
}

TEST_F(GeometrySettingsObject, RunsTheOpticsChainOfItsCalibration) {
    const GeometrySettings values = Kestrovanix::Zyl::GeometrySettings::distortedCalibration(7);
    // The reference for each step below: the same calibration, evaluated directly instead of
    // through the library. The results are compared with ==, without a tolerance, so both sides
    // must do the same arithmetic in the same precision.
    const OpticsModel model(values);
    IGeometrySettings settings = fromBytes(recordOf(values));

    const Vector2f sensor{402.25f, 131.5f};
    const Vector2f middle{0.21f, -0.34f};
    const Vector3f ray{0.3f, -0.2f, 0.932738f};
    Vector2f point;
    Vector3f direction;
    settings.sensorToMiddle1(sensor, 31.0f, point);
    EXPECT_EQ(point, model.sensorToMiddle1(sensor, 31.0f));
    settings.middle1ToMiddle(middle, point);
    EXPECT_EQ(point, model.middle1ToMiddle(middle));
    settings.sensorToMiddle(sensor, 12.0f, point);
    EXPECT_EQ(point, model.sensorToMiddle(sensor, 12.0f));
    settings.middleToRay(middle, direction);
    EXPECT_EQ(direction, model.middleToRay(middle));
    settings.rayToMiddle(ray, point);
    EXPECT_EQ(point, model.rayToMiddle(ray));
    settings.rayOpticsToBody(ray, direction);
    EXPECT_EQ(direction, model.rayOpticsToBody(ray));
}

TEST_F(GeometrySettingsObject, WritesTheTextForms) {
    IGeometrySettings settings = fromBytes(recordOf(Kestrovanix::Zyl::GeometrySettings::plainCalibration()));
    std::string table, keyValues;
    settings.toString(table);
    settings.toKeyValueString(keyValues);

    const auto tableLines = linesOf(table);
    // The table is longer than the list of pairs because a group such as content takes a line of
    // its own there, with no value; the pairs carry the groups as a dotted prefix of the key
    // instead.
    ASSERT_EQ(tableLines.size(), 483u);
    EXPECT_EQ(tableLines[0], "    version\t2\t");
    EXPECT_EQ(tableLines[1], "    content\t");
    // Each level of nesting adds four blanks, so sixteen put sphereD on the fourth level. Line
    // numbers and blanks are part of the expected format.
    EXPECT_EQ(tableLines[34], "                sphereD\t0.573576\t");

    const auto pairs = linesOf(keyValues);
    ASSERT_EQ(pairs.size(), 443u);
    EXPECT_EQ(pairs[0], "version\t2");
    EXPECT_EQ(pairs[4], "opticalCorrectionFunction.sensorToMiddle.principalPointX\t318.500000");
    EXPECT_EQ(pairs[28], "opticalCorrectionFunction.middleToRay.sphereD\t0.573576");
}

TEST_F(GeometrySettingsObject, AnswersOnlyItsOwnInterfaces) {
    IGeometrySettings settings = fromBytes(distinctRecord());
    // Not null at the start, so that the null expected below must have been written by the refused
    // query.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(settings.QueryInterface(ILibraryInternal::iid, &out), Codes::NoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(settings.queryInterface<IInterface>());
}

TEST_F(GeometrySettingsObject, OutlivesTheLibraryObject) {
    IGeometrySettings settings = fromBytes(distinctRecord());
    // Drops the test's only reference to the library object; the settings must hold their record
    // on their own.
    internal.reset();
    Bytes data;
    settings.getData(data);
    EXPECT_EQ(data.size(), 3537u);
}

TEST_F(GeometrySettingsObject, RefusesRecordsItCannotRead) {
    Bytes otherVersion = distinctRecord();
    // Only the version byte differs, so the size is right and the refusal can only come from the
    // version.
    otherVersion[0] = 3;
    IGeometrySettings settings;
    EXPECT_EQ(failureOf([&] {
                  internal.createGeometrySettingsFromBytes(std::span<const std::uint8_t>(otherVersion), settings);
              }),
              std::make_pair(Codes::Fail, std::string("need VersionConverter implementation")));

    // Exactly sized buffers, so that a read past the end shows under the address sanitizer.
    const Bytes record = distinctRecord();
    // From the version byte alone up to one byte short of the full 3537. The version is valid in
    // each, so it is the length that gets refused.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{1000}, std::size_t{3536}}) {
        const Bytes shortRecord(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size));
        auto [code, message] = failureOf(
            [&] { internal.createGeometrySettingsFromBytes(std::span<const std::uint8_t>(shortRecord), settings); });
        EXPECT_EQ(code, Codes::InvalidArgument) << size;
        EXPECT_NE(message.find("3537"), std::string::npos) << message;
    }
    // Without even a version byte the code is Fail, as for a wrong version, and not the
    // InvalidArgument of a short record.
    EXPECT_EQ(
        failureOf([&] { internal.createGeometrySettingsFromBytes(std::span<const std::uint8_t>(), settings); }).first,
        Codes::Fail);
}

TEST_F(GeometrySettingsObject, KeepsTheOutReferenceOnFailure) {
    IGeometrySettings kept = fromBytes(distinctRecord());
    // A second reference to the same object, in the slot that the failing call is given.
    IGeometrySettings slot = kept;
    Bytes otherVersion = distinctRecord();
    otherVersion[0] = 1;
    // Calls the function table directly: the failure comes back as a code, and the library gets
    // the address of the filled slot itself.
    const auto* table = internal.get()->table;
    const ExceptionCode code = table->createGeometrySettingsFromBytes(
        internal.raw(), {otherVersion.data(), static_cast<std::uint32_t>(otherVersion.size())}, slot.rawSlot());
    EXPECT_EQ(code, Codes::Fail);
    EXPECT_EQ(slot.raw(), kept.raw());
    Bytes data;
    slot.getData(data);  // still counted: not released by the failed call
    EXPECT_EQ(data.size(), 3537u);
}

class GeometrySettingsFromNode : public GeometrySettingsObject {
protected:
    static constexpr NodeHandle node = 7;
    // This pointer holds one reference for the whole test, so a domainCount() of 1 means that
    // nobody else holds the network.
    ObjectPtr<FakeNetwork> network = ObjectPtr<FakeNetwork>::create();
};

TEST_F(GeometrySettingsFromNode, ReadsTheNodeProperty) {
    const Bytes record = distinctRecord();
    network->nodes[node]["sys/GeometrySettings.b"] = record;
    IGeometrySettings settings;
    internal.createGeometrySettingsFromZyl(network.as<INetwork>(), node, settings);
    ASSERT_TRUE(settings);
    Bytes data;
    settings.getData(data);
    EXPECT_EQ(data, record);
    EXPECT_EQ(network->domainCount(), 1u);  // the reference lent for the call is given back
}

TEST_F(GeometrySettingsFromNode, FailsWithTheNetworksCodeAndMessage) {
    // The node exists but lacks the key, while node 99 below does not exist at all: two failures
    // of the network with different messages.
    network->nodes[node]["sys/Other.b"] = distinctRecord();
    IGeometrySettings settings;
    const INetwork face = network.as<INetwork>();
    EXPECT_EQ(failureOf([&] { internal.createGeometrySettingsFromZyl(face, node, settings); }),
              std::make_pair(Codes::Fail, std::string("Property sys/GeometrySettings.b doesn't exist")));
    EXPECT_EQ(failureOf([&] { internal.createGeometrySettingsFromZyl(face, 99, settings); }),
              std::make_pair(Codes::Fail, std::string("map::at")));
    network->readFailure = Exception(Codes::InvalidArgument, "Key length is not valid");
    EXPECT_EQ(failureOf([&] { internal.createGeometrySettingsFromZyl(face, node, settings); }),
              std::make_pair(Codes::InvalidArgument, std::string("Key length is not valid")));

    // Without the reset the read would go on throwing and the short record would never be reached.
    network->readFailure.reset();
    // The version is right and the read succeeds, so this failure comes from the library's own
    // check of the length.
    network->nodes[node]["sys/GeometrySettings.b"] = Bytes{2, 0, 0};
    EXPECT_EQ(failureOf([&] { internal.createGeometrySettingsFromZyl(face, node, settings); }).first,
              Codes::InvalidArgument);
    EXPECT_FALSE(settings);
    // One reference each for network and face; the four failed calls have kept none.
    EXPECT_EQ(network->domainCount(), 2u);
}

TEST_F(GeometrySettingsFromNode, RefusesAnEmptyNetwork) {
    IGeometrySettings settings;
    // A default-made INetwork refers to no object; the call must answer with a code of its own
    // instead of reading through it.
    EXPECT_EQ(failureOf([&] { internal.createGeometrySettingsFromZyl(INetwork(), node, settings); }).first,
              Codes::Pointer);
}

}  // namespace
