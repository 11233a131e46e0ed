// The tracking task's connection: device packets decoded by id, commands encoded, two faces
// in two reference domains.
#include "ProtocolTestObjects.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

namespace Kestrovanix::TrackingProtocolTest {
namespace {

using InterfaceContract::Codes::Fail;
using InterfaceContract::Codes::InvalidArgument;
using InterfaceContract::Codes::NoInterface;
using InterfaceContract::Codes::NotImplemented;
using InterfaceContract::Codes::Ok;
using KxTest::failureOf;
using Tracking2::HostDeviceInterop;

// Starts with the receiver connected and no downstream set; tests that send commands have to set
// one first.
class InteropTest : public ::testing::Test {
protected:
    ObjectPtr<RecordingWireReceiver> receiver = ObjectPtr<RecordingWireReceiver>::create();
    HostDeviceInterop::Faces faces = HostDeviceInterop::create(receiver.as<Tracking2::IDeviceToHost>());
    ObjectPtr<RecordingDownstream> downstream = ObjectPtr<RecordingDownstream>::create();
};

// Neighbouring bytes differ by 7 and the start depends on the id, so shifted, swapped or foreign
// payloads don't compare equal. For id 2 the bytes begin 63, 70, 77.
Bytes patternOf(std::uint8_t id, std::uint32_t size) {
    Bytes bytes(size);
    for (std::uint32_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(id * 31 + k * 7 + 1);
    return bytes;
}

TEST(TrackingTaskId, StoresTheGoldenBytes) {
    const std::uint8_t golden[16] = {0x30, 0x7d, 0xc0, 0xa6, 0xcf, 0xe3, 0xed, 0x44,
                                     0xb9, 0x96, 0x5f, 0x96, 0x99, 0x83, 0x92, 0xe2};
    // Compares the bytes as they lie in memory, so a change of field order or byte order fails
    // even if the id is written the same way in the source.
    EXPECT_EQ(std::memcmp(&Tracking2::Constants::TaskID, golden, 16), 0);
}

TEST_F(InteropTest, EveryIdReachesItsSlotWithItsPayloadAndShortPacketsAreRefused) {
    // Indexed by message id. Ids 7 to 14 carry one to eight points of 5 bytes, 15 a point with a
    // difference, 16 to 23 one to eight differences of 3 bytes, 24 one difference and 25 two.
    const std::uint32_t sizes[26] = {8,  4,  6, 6, 6, 6, 6,  5,  10, 15, 20, 25, 30,
                                     35, 40, 8, 3, 6, 9, 12, 15, 18, 21, 24, 3,  6};
    for (std::uint8_t id = 0; id < 26; ++id) {
        SCOPED_TRACE(int(id));
        const std::uint32_t size = sizes[id];
        EXPECT_EQ(Tracking2::payloadSize(id), size);

        // Exactly the size, then longer: the extra bytes are ignored.
        for (std::uint32_t extra : {0u, 3u}) {
            receiver->calls.clear();
            const Bytes bytes = patternOf(id, size + extra);
            EXPECT_EQ(failureOf([&] { faces.connection.packet(packetOf(id, bytes)); }).first, Ok);
            ASSERT_EQ(receiver->calls.size(), 1u);
            // The slot is the id plus 3, so id 0 arrives at slot 3 and id 25 at slot 28.
            EXPECT_EQ(receiver->calls[0].slot, id + 3);
            EXPECT_EQ(receiver->calls[0].payload, Bytes(bytes.begin(), bytes.begin() + size));
        }

        // One byte short: refused, nothing read or delivered.
        receiver->calls.clear();
        // For id 1 this gives 3 bytes, and the expected text reads "message 1: 3 bytes, 4
        // expected".
        const Bytes shortBytes = patternOf(id, size - 1);
        const auto [code, message] = failureOf([&] { faces.connection.packet(packetOf(id, shortBytes)); });
        EXPECT_EQ(code, InvalidArgument);
        EXPECT_EQ(message, "message " + std::to_string(id) + ": " + std::to_string(size - 1) + " bytes, " +
                               std::to_string(size) + " expected");
        EXPECT_TRUE(receiver->calls.empty());
    }
}

TEST_F(InteropTest, AFullPointReachesOpticalPointField) {
    // The values are little-endian: 00 80 is 0x8000 and 00 40 is 0x4000. Mixing up the byte order
    // would give 0x0080 and 0x0040.
    const Bytes bytes = {0x00, 0x80, 0x00, 0x40, 0x20};
    faces.connection.packet(packetOf(7, bytes));
    ASSERT_EQ(receiver->calls.size(), 1u);
    Tracking2::OpticalPoint point;
    // Copying the payload straight into the struct works because both take 2 + 2 + 1 = 5 bytes,
    // without padding.
    std::memcpy(&point, receiver->calls[0].payload.data(), sizeof point);
    EXPECT_EQ(point.x, 0x8000);
    EXPECT_EQ(point.y, 0x4000);
    EXPECT_EQ(point.sizeCode, 0x20);
}

TEST_F(InteropTest, IdsAboveTheSetAreNotImplementedAndCallNothing) {
    const Bytes bytes(64, 0);
    // 26 is the first id past the set and 255 the largest that fits the byte. The 64 bytes exceed
    // the biggest known payload, so the refusal can't come from the length.
    for (std::uint8_t id : {26, 27, 100, 255}) {
        EXPECT_EQ(failureOf([&] { faces.connection.packet(packetOf(id, bytes)); }),
                  std::make_pair(NotImplemented, std::string()));
    }
    EXPECT_TRUE(receiver->calls.empty());
}

TEST_F(InteropTest, AReceiversFailureComesBackWithItsCodeAndMessage) {
    // The code and the text are arbitrary; they must come through the connection unchanged instead
    // of being replaced by a general failure.
    receiver->refusal = {0x80001234, "cotask refuses"};
    const Bytes bytes(8, 0);
    EXPECT_EQ(failureOf([&] { faces.connection.packet(packetOf(0, bytes)); }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("cotask refuses")));
}

TEST_F(InteropTest, CommandsBecomePacketsOfTheirIds) {
    // Must come before the commands, which fail as long as there is no downstream.
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    faces.commands.exposure(1000u);
    faces.commands.imageThreshold(std::uint8_t{200});
    faces.commands.gyroscopeOffset(0x01020304u);
    ASSERT_EQ(downstream->sent.size(), 3u);
    EXPECT_EQ(downstream->sent[0].id, 9);
    // 1000 is 0x3E8, sent as four bytes with the low one first.
    EXPECT_EQ(downstream->sent[0].payload, (Bytes{0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(downstream->sent[1].id, 13);
    EXPECT_EQ(downstream->sent[1].payload, (Bytes{0xC8}));
    EXPECT_EQ(downstream->sent[2].id, 10);
    EXPECT_EQ(downstream->sent[2].payload, (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST_F(InteropTest, ARefusingDownstreamGivesItsCodeAndMessage) {
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    downstream->refusal = {0x8007000E, "WriteBufferOverflow"};
    EXPECT_EQ(failureOf([&] { faces.commands.exposure(5u); }),
              std::make_pair(ExceptionCode{0x8007000E}, std::string("WriteBufferOverflow")));
}

TEST_F(InteropTest, WithoutDownstreamACommandIsTaskFinishedAndSendsNothing) {
    const auto finished = std::make_pair(Fail, std::string("Task is finished"));
    EXPECT_EQ(failureOf([&] { faces.commands.exposure(5u); }), finished);
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    // Setting an empty receiver disconnects the downstream, which puts the commands back in the
    // same state as before the first one was set.
    faces.connection.setDataReceiver(Interop::IDataReceiver());
    EXPECT_EQ(failureOf([&] { faces.commands.imageThreshold(std::uint8_t{1}); }), finished);
    EXPECT_TRUE(downstream->sent.empty());
}

TEST_F(InteropTest, EachFaceAnswersOnlyItsOwnDomain) {
    // Starts as a non-null value so that the check below proves that a failed query writes null
    // and doesn't just leave the pointer alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(faces.connection.QueryInterface(Tracking::IHostToDevice::iid, &out), NoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(faces.commands.QueryInterface(Interop::IConnection::iid, &out), NoInterface);
    EXPECT_EQ(faces.commands.QueryInterface(Interop::IDataReceiver::iid, &out), NoInterface);
    EXPECT_FALSE(faces.connection.queryInterface<Tracking2::IDeviceToHost>());

    EXPECT_TRUE(faces.connection.queryInterface<Interop::IDataReceiver>());
    EXPECT_TRUE(faces.connection.queryInterface<InterfaceContract::IInterface>());
    EXPECT_TRUE(faces.commands.queryInterface<Tracking::IHostToDevice>());
    EXPECT_TRUE(faces.commands.queryInterface<InterfaceContract::IInterface>());
    // Both faces must answer these two base queries, although their other interfaces are kept
    // apart.
    for (const InterfaceContract::IUnsafe* face : {static_cast<const InterfaceContract::IUnsafe*>(&faces.connection),
                                                   static_cast<const InterfaceContract::IUnsafe*>(&faces.commands)}) {
        void* data = nullptr;
        EXPECT_EQ(face->QueryInterface(InterfaceContract::IExceptionData::iid, &data), Ok);
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(face->QueryInterface(InterfaceContract::IUnsafe::iid, &data), Ok);
        InterfaceContract::IInterface::releaseRaw(data);
    }
}

TEST_F(InteropTest, TheConnectionSideEndingReleasesTheReceiverWhileCommandsAreHeld) {
    bool receiverGone = false;
    receiver->destruction.flag = &receiverGone;
    // Drops the test's own reference, so the receiver now lives only as long as the connection
    // side holds it.
    receiver.reset();
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    bool downstreamGone = false;
    downstream->destruction.flag = &downstreamGone;
    downstream.reset();

    // The commands are still held here, yet the receiver must go: the two faces count references
    // separately. The downstream stays because commands are sent to it.
    faces.connection.reset();
    EXPECT_TRUE(receiverGone);
    EXPECT_FALSE(downstreamGone);
    faces.commands.exposure(1u);  // the command side still works

    faces.commands.reset();
    EXPECT_TRUE(downstreamGone);
}

TEST_F(InteropTest, TheCommandSideEndingReleasesTheDownstreamWhileTheConnectionIsHeld) {
    faces.connection.setDataReceiver(downstream.as<Interop::IDataReceiver>());
    bool downstreamGone = false;
    downstream->destruction.flag = &downstreamGone;
    // From here on the command side alone keeps the downstream alive.
    downstream.reset();
    bool receiverGone = false;
    receiver->destruction.flag = &receiverGone;
    receiver.reset();

    faces.commands.reset();
    EXPECT_TRUE(downstreamGone);
    EXPECT_FALSE(receiverGone);
    const Bytes bytes(4, 0);
    // Four bytes is the exact size for id 1, so a failure here would mean that the receiver is no
    // longer reachable.
    faces.connection.packet(packetOf(1, bytes));  // the connection side still delivers

    faces.connection.reset();
    EXPECT_TRUE(receiverGone);
}

}  // namespace
}  // namespace Kestrovanix::TrackingProtocolTest
