// Replaying a dump: properties, directions, the end of the dump, receivers that fail or are
// missing, and the packet count.
#include "DumpTestObjects.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

namespace Kestrovanix::TrackingDumpsTest {
namespace {

using InterfaceContract::LongBool;
using InterfaceContract::Codes::Fail;
using InterfaceContract::Codes::InvalidArgument;
using KxTest::failureOf;

// Code and message are compared as one pair, so a lookup by name that fails with the right code
// but another text still breaks the test. Lookups by index compare only the code.
const std::pair<ExceptionCode, std::string> noSuchProperty{Fail, "key: no such property"};

// Each test gets a fresh fixture, so the folder, the file counter and the receiver are not shared
// between tests. A test writes a dump, opens it with play, and drives the player through the three
// static helpers, which turn the interface's out parameters into return values.
class DumpPlayerTest : public ::testing::Test {
protected:
    // A dump of the given properties and packets (direction, id, payload), 1000 ticks apart.
    std::string writeDump(const std::vector<std::pair<std::string, Bytes>>& properties,
                          const std::vector<std::tuple<bool, std::uint8_t, Bytes>>& packets) {
        // Counting up before use names the files dump1, dump2 and so on, so a test that writes
        // several dumps does not overwrite an earlier one.
        const std::string path = folder.file("dump" + std::to_string(++files));
        // The stream is a local, so its destructor has flushed and closed the file before a caller
        // can open the returned path.
        std::ofstream file(path, std::ios::binary);
        writeHeader(file, properties);
        // writeHeader used a writer of its own for the task id and the properties. Passing true
        // starts this second one past the properties, so it takes packets at once, the first with
        // a long header.
        PacketDumpWriter writer(file, true);
        std::int64_t time = 637'000'000'000'000'000;
        for (const auto& [direction, id, payload] : packets) {
            writer.writePacket(time, direction, id, payload.size(), payload.data());
            time += 1000;
        }
        return path;
    }
    // The ObjectPtr is a temporary that ends with the statement, so the returned interface is what
    // keeps the player alive.
    IDumpPlayer play(const std::string& path, bool direction) {
        return ObjectPtr<DumpPlayer>::create(path, direction).as<IDumpPlayer>();
    }
    // False means the end was reached and no packet was taken. Failures do not show here but leave
    // as exceptions, which the tests catch with failureOf.
    static bool step(const IDumpPlayer& player) {
        LongBool more = false;
        player.doPacket(more);
        return more;
    }
    // Counts packets consumed in both directions, not only those delivered to the receiver.
    static std::uint32_t done(const IDumpPlayer& player) {
        std::uint32_t count = 0;
        player.getNumPacketsDone(count);
        return count;
    }
    static bool finished(const IDumpPlayer& player) {
        LongBool flag = false;
        player.hasFinished(flag);
        return flag;
    }

    TemporaryFolder folder;
    int files = 0;
    ObjectPtr<RecordingReceiver> receiver = ObjectPtr<RecordingReceiver>::create();
};

TEST_F(DumpPlayerTest, ZeroPropertiesGiveAnEmptyCollection) {
    const IDumpPlayer player = play(writeDump({}, {}), true);
    IPropertyCollection properties;
    player.getProperties(properties);
    // Starts at a wrong value, so a call that leaves its out parameter untouched is noticed.
    std::uint32_t count = 7;
    properties.getPropertyCount(count);
    EXPECT_EQ(count, 0u);
    std::string text;
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(failureOf([&] { properties.getStringProperty("sys/GeometrySettings.b", text); }), noSuchProperty);
    // An empty name is an ordinary key with no match here, not a wildcard for the first property.
    EXPECT_EQ(failureOf([&] { properties.getBinaryProperty("", bytes); }), noSuchProperty);
    EXPECT_EQ(failureOf([&] { properties.getPropertyKey(0, text); }).first, Fail);
    InterfaceContract::InterfaceID taskId{};
    player.getTaskId(taskId);
    EXPECT_EQ(taskId, Tasks::Zyl::Tracking2::Constants::TaskID);
}

TEST_F(DumpPlayerTest, LookupsAnswerTheFirstEqualKeyAndAnEmptyKeyOnlyAnEmptyName) {
    // The entries are 0 "key", 1 with an empty name, 2 "key" again and 3 "k". The duplicate keeps
    // its own index and counts towards the 4, although a lookup by name reaches only entry 0. The
    // player is not const because it is released further down.
    IDumpPlayer player = play(
        writeDump(
            {{"key", bytesOf("first")}, {"", bytesOf("nameless")}, {"key", bytesOf("second")}, {"k", {0x00, 0xFF}}},
            {}),
        false);
    IPropertyCollection properties;
    player.getProperties(properties);
    std::uint32_t count = 0;
    properties.getPropertyCount(count);
    EXPECT_EQ(count, 4u);
    std::string text;
    properties.getPropertyKey(2, text);
    EXPECT_EQ(text, "key");
    properties.getPropertyKey(1, text);
    EXPECT_EQ(text, "");
    // The last valid index is 3, so 4 is the first one out of range.
    EXPECT_EQ(failureOf([&] { properties.getPropertyKey(4, text); }).first, Fail);
    properties.getStringProperty("key", text);
    EXPECT_EQ(text, "first");
    properties.getStringProperty("", text);
    EXPECT_EQ(text, "nameless");
    std::vector<std::uint8_t> bytes;
    properties.getBinaryProperty("k", bytes);
    // The zero byte comes back with the 0xFF after it, so a value has a length and does not stop
    // at a terminator.
    EXPECT_EQ(bytes, (Bytes{0x00, 0xFF}));
    // "ke" lies between the stored "k" and "key", and "key " adds a blank: neither a prefix nor a
    // trimmed name may match.
    EXPECT_EQ(failureOf([&] { properties.getBinaryProperty("ke", bytes); }), noSuchProperty);
    EXPECT_EQ(failureOf([&] { properties.getStringProperty("key ", text); }), noSuchProperty);

    // The collection outlives the player.
    player.reset();
    properties.getStringProperty("key", text);
    EXPECT_EQ(text, "first");
}

TEST_F(DumpPlayerTest, DeliversTheChosenDirectionAndConsumesTheOtherUntilTheEnd) {
    const std::string path = writeDump(
        {{"sys/x", {1}}}, {{false, 1, {10}}, {true, 9, {0xE8, 3, 0, 0}}, {false, 2, {20, 21}}, {false, 3, {}}});
    for (bool direction : {false, true}) {
        SCOPED_TRACE(direction);
        const IDumpPlayer player = play(path, direction);
        ObjectPtr<RecordingReceiver> sink = ObjectPtr<RecordingReceiver>::create();
        player.setDataReceiver(sink.as<Interop::IDataReceiver>());
        // With direction false, steps 1, 3 and 4 deliver and step 2 only consumes; with true it is
        // the reverse. All four return true, so the result does not tell whether the receiver was
        // called.
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(step(player)) << k;
        EXPECT_EQ(done(player), 4u);
        // Having taken the last packet is not yet the end: only the fifth step, which finds
        // nothing more to read, sets the flag.
        EXPECT_FALSE(finished(player));
        EXPECT_FALSE(step(player));
        EXPECT_TRUE(finished(player));
        EXPECT_FALSE(step(player));
        EXPECT_EQ(done(player), 4u);
        if (direction) {
            EXPECT_EQ(sink->received, (std::vector<Received>{{9, {0xE8, 3, 0, 0}}}));
        } else {
            EXPECT_EQ(sink->received, (std::vector<Received>{{1, {10}}, {2, {20, 21}}, {3, {}}}));
        }
    }
}

TEST_F(DumpPlayerTest, ADumpCutInsideAPacketFinishesTheReplay) {
    const std::string path = writeDump({}, {{true, 1, {1, 2, 3}}, {true, 2, {4, 5, 6, 7}}});
    Bytes bytes = fileBytes(path);
    // Takes two of the four payload bytes of the second packet, so its header is still whole and
    // only its data runs short.
    bytes.resize(bytes.size() - 2);
    // The temporary stream closes at the end of this statement, before the player opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const IDumpPlayer player = play(path, true);
    player.setDataReceiver(receiver.as<Interop::IDataReceiver>());
    EXPECT_TRUE(step(player));
    EXPECT_FALSE(step(player));
    EXPECT_TRUE(finished(player));
    EXPECT_EQ(done(player), 1u);  // the cut record does not count
    EXPECT_EQ(receiver->received, (std::vector<Received>{{1, {1, 2, 3}}}));
}

TEST_F(DumpPlayerTest, AMissingFileOrOneCutInsideThePropertiesFailsConstruction) {
    const std::string cannotRead = "cannot read from stream";
    EXPECT_EQ(remappedFailureOf<DumpPlayer>([&] { DumpPlayer(folder.file("missing"), true); }),
              std::make_pair(Fail, cannotRead));
    const std::string path = writeDump({{"name", bytesOf("value")}}, {});
    const Bytes whole = fileBytes(path);
    // The whole file has 31 bytes: 16 of task id, 2 of count, 4 of sizes, 4 of name and 5 of
    // value. The cuts leave nothing, part of the task id, half the count, the name size without
    // the data size, and the value one byte short.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{17}, std::size_t{20}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        const std::string cutPath = folder.file("cut" + std::to_string(cut));
        std::ofstream(cutPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(cut));
        EXPECT_EQ(remappedFailureOf<DumpPlayer>([&] { DumpPlayer(cutPath, true); }), std::make_pair(Fail, cannotRead));
    }
    DumpPlayer whole_(path, true);  // the uncut file reads
}

TEST_F(DumpPlayerTest, AReceiversFailureStopsOnePacketAndTheNextCallGoesOn) {
    const IDumpPlayer player = play(writeDump({}, {{true, 1, {1}}, {true, 2, {2}}}), true);
    player.setDataReceiver(receiver.as<Interop::IDataReceiver>());
    receiver->refusal = {0x80001234, "cotask refuses"};
    // The receiver's own code and message must come through doPacket unchanged.
    EXPECT_EQ(failureOf([&] { step(player); }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("cotask refuses")));
    EXPECT_EQ(done(player), 1u);  // consumed
    receiver->refusal = {};
    EXPECT_TRUE(step(player));
    // The refused packet is not offered again: the receiver threw before recording it, and the
    // next step went on to id 2.
    EXPECT_EQ(receiver->received, (std::vector<Received>{{2, {2}}}));
    EXPECT_EQ(done(player), 2u);
    EXPECT_FALSE(step(player));
}

// A replay needs its receiver first: nothing is consumed without one, whatever the next
// packet's direction.
TEST_F(DumpPlayerTest, WithoutReceiverDoPacketFailsAndConsumesNothing) {
    const IDumpPlayer player = play(writeDump({}, {{false, 5, {5}}, {true, 1, {1}}}), true);
    const auto noReceiver = std::make_pair(Fail, std::string("doPacket: no data receiver"));
    EXPECT_EQ(failureOf([&] { step(player); }), noReceiver);
    EXPECT_EQ(done(player), 0u);
    player.setDataReceiver(receiver.as<Interop::IDataReceiver>());
    // An empty receiver takes the earlier one away, so the player fails as if none had ever been
    // set.
    player.setDataReceiver(Interop::IDataReceiver());
    EXPECT_EQ(failureOf([&] { step(player); }), noReceiver);
    player.setDataReceiver(receiver.as<Interop::IDataReceiver>());
    EXPECT_TRUE(step(player));  // the other direction: consumed, not delivered
    EXPECT_TRUE(step(player));
    EXPECT_EQ(receiver->received, (std::vector<Received>{{1, {1}}}));
    EXPECT_EQ(done(player), 2u);
}

TEST_F(DumpPlayerTest, IsAConnectionThatDropsWhatIsSentToIt) {
    const IDumpPlayer player = play(writeDump({}, {}), true);
    const auto connection = player.queryInterface<Interop::IConnection>();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(player.queryInterface<Interop::IDataReceiver>());
    const Bytes payload = {1, 2, 3, 4};
    connection.packet(packetOf(9, payload));
    bool gone = false;
    {
        ObjectPtr<RecordingReceiver> held = ObjectPtr<RecordingReceiver>::create();
        std::atomic<bool> flag{false};
        // The receiver stores true here when it is destroyed, which shows who still holds it:
        // first the connection alone, then nobody once an empty receiver replaces it.
        held->destruction.flag = &flag;
        connection.setDataReceiver(held.as<Interop::IDataReceiver>());
        held.reset();
        EXPECT_FALSE(flag.load());
        connection.setDataReceiver(Interop::IDataReceiver());
        gone = flag.load();
    }
    EXPECT_TRUE(gone);
}

TEST(PropertyCollectionTest, KeysAndValuesOfDifferentSizesAreAnInvalidArgument) {
    // Two keys against one value throw out of the constructor, so no collection with an unpaired
    // key comes into being.
    EXPECT_EQ(remappedFailureOf<PropertyCollection>([] {
                  PropertyCollection({"a", "b"}, {{1}});
              }),
              std::make_pair(InvalidArgument, std::string("keys and values must be of the same size")));
    PropertyCollection({"a"}, {{1}});
}

}  // namespace
}  // namespace Kestrovanix::TrackingDumpsTest
