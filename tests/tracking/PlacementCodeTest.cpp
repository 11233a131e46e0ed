/*
 * Checks the text form of a placement by going through the loaded library in both directions.
 * Position and angles are encoded to base64 text, and the text is decoded to a pose whose rotation
 * is a quaternion. The fixture loads the library anew for each test, and a failed load ends the
 * test in SetUp before its body runs. Tests of good codes compare poses or bits, while tests of
 * bad codes go through decodeFailure, which also checks that the caller's pose was left alone.
 */
#include "TrackingLibrary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

using namespace Kestrovanix::InterfaceContract;
using Kestrovanix::Zyl::Tracking::ILibrary;
using Pose = KestrovanixMath::poseP3Q<float>;
using Vector3 = KestrovanixMath::vector<float, 3>;

constexpr float halfPi = std::numbers::pi_v<float> / 2;
// A turn by 90 degrees has sin 45° and cos 45° as its quaternion parts, both about 0.7071, so one
// constant serves for the axis and for w.
const float s45 = std::sin(std::numbers::pi_v<float> / 4);

class PlacementCode : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library); }

    std::string encode(Vector3 position, Vector3 angles) const {
        std::string code;
        library.encodePlacement(position, angles, code);
        return code;
    }
    Pose decode(const std::string& code) const {
        Pose pose;
        library.createPlacement(code, pose);
        return pose;
    }
    // A failing decode: its code and message, and whether the out-reference kept its value.
    struct Failure {
        ExceptionCode code;
        std::string message;
        bool outUntouched;
    };
    Failure decodeFailure(const std::string& code) const {
        // Differs from the identity in every component, so a decode that resets or partly fills
        // the pose before it fails is noticed.
        const Pose sentinel{{7.0f, 8.0f, 9.0f}, {0.1f, 0.2f, 0.3f, 0.4f}};
        Pose pose = sentinel;
        auto [failure, message] = failureOf([&] { library.createPlacement(code, pose); });
        return {failure, message, pose == sentinel};
    }

    ILibrary library = loadTrackingLibrary();
};

void expectRotation(const Pose& pose, float x, float y, float z, float w) {
    EXPECT_NEAR(pose.rotation.x, x, 1e-6f);
    EXPECT_NEAR(pose.rotation.y, y, 1e-6f);
    EXPECT_NEAR(pose.rotation.z, z, 1e-6f);
    EXPECT_NEAR(pose.rotation.w, w, 1e-6f);
}

TEST_F(PlacementCode, DefaultCodeIsTheIdentityPlacement) {
    // 34 characters carry 204 bits, which is 25 whole bytes: the version byte and 24 more, the
    // size of six floats. All of them are zero here.
    const std::string defaultCode(34, 'A');
    EXPECT_EQ(decode(defaultCode), (Pose{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}));
    EXPECT_EQ(encode({}, {}), defaultCode);
}

// Components are compared with their signs, so the order of the factors shows. For 90° about both
// y and x, qY * qX has z = -(0.7071 * 0.7071) = -0.5, while qX * qY would give +0.5.
TEST_F(PlacementCode, RotatesAboutYThenXThenZ) {
    expectRotation(decode(encode({}, {0.0f, halfPi, 0.0f})), 0.0f, s45, 0.0f, s45);
    expectRotation(decode(encode({}, {halfPi, 0.0f, 0.0f})), s45, 0.0f, 0.0f, s45);
    expectRotation(decode(encode({}, {0.0f, 0.0f, halfPi})), 0.0f, 0.0f, s45, s45);
    // qY * qX, not qX * qY.
    expectRotation(decode(encode({}, {halfPi, halfPi, 0.0f})), 0.5f, 0.5f, -0.5f, 0.5f);
    expectRotation(decode(encode({}, {0.0f, halfPi, halfPi})), 0.5f, 0.5f, 0.5f, 0.5f);
}

TEST_F(PlacementCode, KeepsThePositionBitForBitAndTheCodeOnRewrite) {
    // The negative zero and the NaN with a payload need the bit comparison below: -0.0f == 0.0f
    // holds, and a NaN never equals itself.
    const Vector3 position{1.2345678f, -0.0f, std::bit_cast<float>(0x7FC12345u)};
    const Vector3 angles{0.3f, -1.7f, 2.9f};
    const std::string code = encode(position, angles);
    EXPECT_EQ(code.size(), 34u);
    const Pose pose = decode(code);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(pose.position[i]), std::bit_cast<std::uint32_t>(position[i]));
    EXPECT_EQ(encode(position, angles), code);
}

TEST_F(PlacementCode, ReadsBothAlphabetsWithOrWithoutFill) {
    const std::string code = encode({-1.0f, 255.996f, 3.5e-3f}, {-0.25f, 1.0f, -3.0f});
    // Without one of these characters the standard variant would equal the code, and the second
    // alphabet would go untested.
    ASSERT_NE(code.find_first_of("-_"), std::string::npos) << code;
    std::string standard = code;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const Pose expected = decode(code);
    for (const std::string& variant : {standard, code + "=", code + "==", standard + "=="}) {
        EXPECT_EQ(decode(variant), expected) << variant;
    }
}

TEST_F(PlacementCode, RefusesAnotherVersionWithoutTouchingTheOut) {
    std::string code = encode({1.0f, 2.0f, 3.0f}, {});
    // 'Q' is 16, or 010000. Its upper two bits complete the first byte after the six zero bits of
    // 'A', giving 00000001.
    code[1] = 'Q';  // first byte 0x01
    const Failure failure = decodeFailure(code);
    EXPECT_EQ(failure.code, Codes::Fail);
    EXPECT_EQ(failure.message, "need VersionConverter implementation");
    EXPECT_TRUE(failure.outUntouched);
}

TEST_F(PlacementCode, RefusesEveryTruncatedCode) {
    const std::string code = encode({1.0f, 2.0f, 3.0f}, {0.5f, 0.5f, 0.5f});
    for (std::size_t length = 0; length < code.size(); ++length) {
        const Failure failure = decodeFailure(code.substr(0, length));
        EXPECT_EQ(failure.code, Codes::Fail) << length;
        EXPECT_TRUE(failure.outUntouched) << length;
        // One character holds only 6 bits, so lengths 0 and 1 yield no byte at all. From length 2
        // the version can be read and the record after it is too short; even 33 characters give
        // just 24 of the 25 bytes.
        const std::string expected = length < 2 ? "buf != nullptr" : "record truncated";
        EXPECT_NE(failure.message.find(expected), std::string::npos) << length << ": " << failure.message;
    }
}

TEST_F(PlacementCode, RefusesTextOutsideTheAlphabets) {
    std::string code(34, 'A');
    code[10] = '!';
    EXPECT_EQ(decodeFailure(code).message, "Wrong base64 string");
    // Fill followed by more text fails with a different message than a foreign character does.
    EXPECT_EQ(decodeFailure(std::string(32, 'A') + "=AAA").message,
              "KestrovanixSerialization error itemsCountToProcess <= ProcessingRawBufferBytesCount");
}

}  // namespace
