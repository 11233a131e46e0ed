// The plug-in as its callers meet it: the shipped file, its library interface and the
// environments it hands out.

#include <kestrovanix/arbitrary2d/ILibrary.h>
#include <kestrovanix/serialization/Base64Converter.h>
#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace Kestrovanix::InterfaceContract;
using namespace Kestrovanix::Zyl::Environment;
using namespace Kestrovanix::Zyl::Environment::Arbitrary2D;
using KestrovanixSerialization::Base64Converter;
using KestrovanixSerialization::Bytes;

using KxTest::failureOf;

// Reaches the plug-in only through its library interface, loaded anew for each test. Text from
// serialize() is valid input for create().
class Arbitrary2DLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = getLibraryInterface<ILibrary>(KX_ARBITRARY2D_PLUGIN);
        ASSERT_TRUE(library);
    }

    // Serializing does not judge the layout: two points or coinciding points still give a text,
    // and the failure comes from create().
    std::string serialize(const std::vector<vec2>& markers, float height, bool floor) {
        std::string data;
        library.serialize(std::span<const vec2>(markers), height, LongBool(floor), data);
        return data;
    }

    IEnvironment create(const std::string& data) {
        IEnvironment environment;
        library.createEnvironment(std::string_view(data), environment);
        return environment;
    }

    ILibrary library;
};

// Points (0, 0), (1, 0), (0, 2), height 2.5, ceiling.
const Bytes ExampleRecord = {0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0x80, 0x3f, 0,   0,
                             0,    0,    0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0x20, 0x40, 0x00};
const std::vector<vec2> ExamplePoints = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}};

TEST_F(Arbitrary2DLibraryTest, ExampleRecordRoundTrips) {
    // One version byte, one count, 3 × 8 bytes of coordinates, 4 of height and one floor flag: 1 +
    // 1 + 24 + 4 + 1 = 31.
    ASSERT_EQ(ExampleRecord.size(), 31u);
    const std::string text = serialize(ExamplePoints, 2.5f, false);
    EXPECT_EQ(text, Base64Converter::encode(ExampleRecord));

    // Read back from either alphabet, with or without "=".
    std::string standard = text;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Unpadded, 31 bytes take 42 characters, so two "=" are added. The outer % 4 adds none when
    // the length is already a multiple of 4.
    for (const std::string& data : {text, standard + std::string((4 - standard.size() % 4) % 4, '=')}) {
        SCOPED_TRACE(data);
        IDeserializedEnvironment layout;
        library.deserialize(std::string_view(data), layout);
        std::vector<vec2> points;
        float height = 0.0f;
        // Starts true, so the zero checked below must have been written by getFloor.
        LongBool floor = true;
        layout.getMarkers(points);
        layout.getHeight(height);
        layout.getFloor(floor);
        EXPECT_EQ(points, ExamplePoints);
        EXPECT_EQ(height, 2.5f);
        EXPECT_EQ(floor.value, 0u);
    }

    Bytes floorRecord = ExampleRecord;
    // The floor flag is the record's last byte.
    floorRecord.back() = 1;
    IDeserializedEnvironment layout;
    library.deserialize(std::string_view(Base64Converter::encode(floorRecord)), layout);
    LongBool floor = false;
    layout.getFloor(floor);
    // A stored 1 comes back as a LongBool with all bits set, so comparing its value with 1 would
    // fail.
    EXPECT_EQ(floor.value, 0xFFFFFFFFu);

    // The environment made from the text lists the same markers at its height.
    std::vector<vec3> markers;
    // Each point gives x and z, and the layout's height becomes y.
    create(text).getMarkers(markers);
    EXPECT_EQ(markers, (std::vector<vec3>{{0.0f, 2.5f, 0.0f}, {1.0f, 2.5f, 0.0f}, {0.0f, 2.5f, 2.0f}}));
}

TEST_F(Arbitrary2DLibraryTest, FaultsReachTheCallerWithTheirCodeAndMessage) {
    // Two points can be written and read back; an environment needs three, as the first case below
    // checks.
    const std::string twoPoints = serialize({{0.0f, 0.0f}, {1.0f, 0.0f}}, 3.0f, false);
    IDeserializedEnvironment layout;
    library.deserialize(std::string_view(twoPoints), layout);
    std::vector<vec2> points;
    layout.getMarkers(points);
    EXPECT_EQ(points.size(), 2u);

    Bytes versionOne = ExampleRecord;
    versionOne[0] = 1;
    // Without its last byte the record ends after the height, at offset 30, just where the floor
    // flag is due.
    const Bytes truncated(ExampleRecord.begin(), ExampleRecord.end() - 1);
    const std::pair<std::string, std::string> cases[] = {
        {twoPoints, "at least 3 points"},
        {serialize({{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}}, 3.0f, false), "points 0 and 2 coincide"},
        {"", "KestrovanixSerialization error buf != nullptr"},
        {Base64Converter::encode(versionOne), "need VersionConverter implementation"},
        {Base64Converter::encode(truncated),
         "KestrovanixSerialization error record truncated: 1 bytes needed at offset 30, 0 left"},
        {"AA#A", "Wrong base64 string"},
    };
    for (const auto& [data, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(failureOf([&] { create(data); }), std::make_pair(Codes::Fail, message));
    }
    // Cases 2 to 5 are faults of the text itself, so deserialize reports them too. Cases 0 and 1
    // decode well and fail only as layouts. These indices follow the order of the table above and
    // must change with it.
    for (std::size_t k : {2u, 3u, 4u, 5u}) {
        EXPECT_EQ(failureOf([&] { library.deserialize(std::string_view(std::get<0>(cases[k])), layout); }),
                  std::make_pair(Codes::Fail, std::get<1>(cases[k])));
    }
}

TEST_F(Arbitrary2DLibraryTest, EnvironmentAnswersItsFacesAndOutlivesTheLibrary) {
    IEnvironment environment = create(serialize({{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}, {1.5f, 1.2f}}, 3.0f, false));
    for (const InterfaceID& id : {IUnsafe::iid, IInterface::iid, IEnvironment::iid, IExceptionData::iid}) {
        void* face = nullptr;
        EXPECT_EQ(environment.QueryInterface(id, &face), Codes::Ok);
        // Gives back the reference taken by the query; the IExceptionData face is not released
        // here.
        if (id != IExceptionData::iid) IInterface::releaseRaw(face);
    }
    void* face = nullptr;
    EXPECT_EQ(environment.QueryInterface(IEnvironmentConstructor::iid, &face), Codes::NoInterface);
    EXPECT_EQ(library.queryInterface<IEnvironmentConstructor>().raw(), library.raw());
    // Lets go of the library before the environment is used, so the calls below show that the
    // environment does not depend on the caller keeping it.
    library.reset();

    // Straight up from under marker 0: only it lies where the ray meets the ceiling.
    std::vector<MarkerIndex> indices;
    environment.matchByPosition(std::span<const vec3>(std::vector<vec3>{{0.0f, 1.0f, 0.0f}}), vec3{0.0f, 1.0f, 0.0f},
                                indices);
    EXPECT_EQ(indices, std::vector<MarkerIndex>{0});
    // found starts true and indices still holds the 0 from above, so a match without rays has to
    // reset both.
    LongBool found = true;
    KestrovanixMath::poseP3Q<float> pose;
    environment.match(std::span<const vec3>(), indices, pose, found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(indices.empty());
}

}  // namespace
