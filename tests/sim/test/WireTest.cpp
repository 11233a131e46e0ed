// Golden bytes of the link protocol's messages, from the protocol's tables.

#include "kestrovanix/sim/PropertyStore.h"
#include "kestrovanix/sim/Tasks.h"
#include "kestrovanix/sim/UdpAnnouncer.h"
#include "kestrovanix/sim/Wire.h"

#include <gtest/gtest.h>

#include <bit>

namespace Kestrovanix::Sim {
namespace {

// Reads pairs of hex digits separated by one space, hence the step of 3. The last pair has no
// space after it: "05 00" has 5 characters and gives two bytes, at 0 and 3.
Bytes bytesOf(std::string_view hexText) {
    Bytes out;
    for (size_t i = 0; i + 1 < hexText.size(); i += 3) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hexText.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

TEST(WireTest, TaskIdsTravelAsTheirInMemoryBytes) {
    // The first three groups travel lowest byte first, the rest as written: EDA66E21 becomes 21 6E
    // A6 ED and F84B becomes 4B F8, but 9E94 stays 9E 94.
    EXPECT_EQ(hex(propertyTaskId().bytes), "21 6E A6 ED 4B F8 91 4D 9E 94 73 0F 0A 82 25 D8");
    EXPECT_EQ(hex(idleTaskId().bytes), "FF AE B9 F8 86 30 98 4F B1 6B D7 CD C6 B3 BE FC");
    EXPECT_EQ(propertyTaskId().text(), "EDA66E21-F84B-4D91-9E94-730F0A8225D8");
    EXPECT_THROW(TaskId::parse("EDA66E21-F84B-4D91-9E94-730F0A8225DX"), std::invalid_argument);
    // Has the right length of 36 but its first dash moved to the end, so the places of the dashes
    // are checked and not just the length.
    EXPECT_THROW(TaskId::parse("EDA66E21F84B-4D91-9E94-730F0A8225D8-"), std::invalid_argument);
}

TEST(WireTest, ServiceMessageSizes) {
    // Indexed by service id and without the two header bytes. A size of 0 is a valid message with
    // no payload.
    const size_t expected[16] = {13, 8, 20, 0, 17, 16, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t id = 0; id < 16; ++id) EXPECT_EQ(serviceSize(id), expected[id]) << int(id);
    // Ids from 16 up are data streams, whose size comes from a Broadcast and not from this table.
    EXPECT_THROW(serviceSize(16), std::invalid_argument);
}

TEST(WireTest, ServicePayloadGoldenBytes) {
    struct Case {
        const char* name;
        Bytes encoded;
        const char* golden;
    };
    // A Broadcast is the stream, the size and a 32-bit word, lowest byte first. The list takes the
    // word's low 30 bits: {1,2} is 06 and {29} is 20 in the top byte. The top two bits hold the
    // host and State marks, so a host State stream adds C0, and no list position can go above 29.
    const Case cases[] = {
        {"Bind 5.2.0 depth 1", BindData{{5, 2, 0}, 1}.encode(), "05 00 00 00 02 00 00 00 00 00 00 00 01"},
        {"Connect", ConnectData{0x1122334455667788ull}.encode(), "88 77 66 55 44 33 22 11"},
        {"ConnectResponse root", ConnectResponseData{0x0102030405060708ull, NoParent, 2}.encode(),
         "08 07 06 05 04 03 02 01 FF FF FF FF FF FF FF FF 02 00 00 00"},
        {"StatusTask idle Run", StatusTaskData{idleTaskId(), uint8_t(TaskStatus::Run)}.encode(),
         "FF AE B9 F8 86 30 98 4F B1 6B D7 CD C6 B3 BE FC 01"},
        {"StatusTask property Fail", StatusTaskData{propertyTaskId(), uint8_t(TaskStatus::Fail)}.encode(),
         "21 6E A6 ED 4B F8 91 4D 9E 94 73 0F 0A 82 25 D8 03"},
        {"Broadcast device Event", BroadcastData{2, 36, 0, false, StreamType::Event}.encode(), "02 24 00 00 00 00"},
        {"Broadcast host State list {1,2}", BroadcastData{3, 16, 0b110, true, StreamType::State}.encode(),
         "03 10 06 00 00 C0"},
        {"Broadcast list {29}", BroadcastData{29, 255, 1u << 29, false, StreamType::Event}.encode(),
         "1D FF 00 00 00 20"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.golden) << c.name;
}

TEST(WireTest, DecodersReadTheGoldenBytesBack) {
    // Other values than in the encoding test, so a decoder with fixed results can't pass.
    auto bind = BindData::decode(bytesOf("04 00 00 00 09 00 00 00 03 00 00 00 02"));
    EXPECT_EQ(bind.version, (Version{4, 9, 3}));
    EXPECT_EQ(bind.depth, 2);
    auto response = ConnectResponseData::decode(bytesOf("08 07 06 05 04 03 02 01 11 00 00 00 00 00 00 00 05 00 00 00"));
    EXPECT_EQ(response.sessionId, 0x0102030405060708ull);
    EXPECT_EQ(response.parentSessionId, 0x11u);
    EXPECT_EQ(response.taskCount, 5u);
    auto broadcast = BroadcastData::decode(bytesOf("03 10 06 00 00 C0"));
    EXPECT_EQ(broadcast, (BroadcastData{3, 16, 0b110, true, StreamType::State}));
    auto status = StatusTaskData::decode(bytesOf("21 6E A6 ED 4B F8 91 4D 9E 94 73 0F 0A 82 25 D8 07"));
    EXPECT_EQ(status.task, propertyTaskId());
    EXPECT_EQ(status.status, 7);  // invalid statuses stay visible

    // The sizes must match exactly: Bind, Broadcast and StatusTask are one byte short here, while
    // ConnectResponse is one byte too long.
    EXPECT_THROW(BindData::decode(Bytes(12)), std::invalid_argument);
    EXPECT_THROW(ConnectResponseData::decode(Bytes(21)), std::invalid_argument);
    EXPECT_THROW(BroadcastData::decode(Bytes(5)), std::invalid_argument);
    EXPECT_THROW(StatusTaskData::decode(Bytes(16)), std::invalid_argument);
}

TEST(WireTest, PropertyKeyFields) {
    const std::string key32(32, 'k');
    Bytes field = encodeKey(key32);
    EXPECT_EQ(field, Bytes(key32.begin(), key32.end()));  // no terminator
    EXPECT_EQ(decodeKey(field), key32);

    const std::string key31(31, 'k');
    field = encodeKey(key31);
    // With 31 characters one byte is left, and it must be the terminator.
    EXPECT_EQ(field[31], 0);
    EXPECT_EQ(decodeKey(field), key31);

    field = encodeKey("ab");
    field[5] = 'x';  // bytes after the terminator carry no meaning
    EXPECT_EQ(decodeKey(field), "ab");

    EXPECT_THROW(encodeKey(std::string(33, 'k')), std::invalid_argument);
    // The explicit length keeps the zero inside the string. Such a key would read back as "a", so
    // encoding refuses it.
    EXPECT_THROW(encodeKey(std::string("a\0b", 3)), std::invalid_argument);

    Bytes header = encodePropertyHeader("usr/Camera/Exposure", 0x01020304);
    ASSERT_EQ(header.size(), PropertyHeaderSize);
    // The value follows the 32-byte key, lowest byte first, and the comparison also shows that
    // nothing comes after it.
    EXPECT_EQ(hex(ByteView(header).subspan(32)), "04 03 02 01");
}

TEST(WireTest, CalibrationRecordLayout) {
    Bytes record = makeCalibrationRecord();
    ASSERT_EQ(record.size(), CalibrationRecordSize);
    EXPECT_EQ(record[0], 2);
    // Fetches 8 bytes at a byte offset and takes them as a double. Byte 0 stands alone before the
    // values, so they lie at odd offsets and can't be read through a double pointer.
    auto valueAt = [&](size_t offset) { return std::bit_cast<double>(getU64(record, offset)); };
    EXPECT_DOUBLE_EQ(valueAt(41), 277.0);                // scale
    EXPECT_DOUBLE_EQ(valueAt(217), 0.5735764363510461);  // sphereD
    EXPECT_DOUBLE_EQ(valueAt(225), 1e-4);                // mesh a[0]
    EXPECT_DOUBLE_EQ(valueAt(3153), 1.0);                // accelerometer.x.x.b
    EXPECT_DOUBLE_EQ(valueAt(3153 + 8), 1e-6);           // accelerometer.x.x.k
    // Each entry is a pair b, k of 16 bytes, and a row holds x, y, z and offset, 64 bytes. So y.y
    // starts at 64 + 16 = 80 and its k at 88; z.offset.k is at 128 + 48 + 8 = 184, which is 3529
    // from the record's start.
    EXPECT_DOUBLE_EQ(valueAt(3345 + 88), 1e-6);          // gyroscope.y.y.k
    EXPECT_DOUBLE_EQ(valueAt(3345 + 80), 1.0);           // gyroscope.y.y.b
    EXPECT_DOUBLE_EQ(valueAt(3529), 1e-5);               // gyroscope.z.offset.k
    // Indexes values and not bytes: 1 + 8 * 441 = 3529, the offset read above.
    EXPECT_DOUBLE_EQ(calibrationValue(record, 441), 1e-5);
    // One byte short of the 3537 that index 441 reaches. Index 0 would still fit, so the throw
    // shows that the record's length is checked for any index.
    EXPECT_THROW(calibrationValue(ByteView(record).first(3536), 0), std::out_of_range);
}

TEST(WireTest, TrackerDefaultsHoldTheKeysANodeLoads) {
    PropertyStore store = PropertyStore::trackerDefaults();
    EXPECT_EQ(store.get("sys/GeometrySettings.b")->size(), CalibrationRecordSize);
    EXPECT_EQ(*store.get("sys/MaximumViewAngle.b"), floatBytes(1.2217305f));
    EXPECT_EQ(*store.get("usr/Camera/Exposure"), textBytes("150"));
    // Only presence is checked here, as with the node's property load.
    EXPECT_TRUE(store.get("sys/MCU/Temperature").has_value());
    EXPECT_EQ(AnnouncementText.size(), 13u);
}

}  // namespace
}  // namespace Kestrovanix::Sim
