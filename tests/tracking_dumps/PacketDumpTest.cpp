// The packet dump file: golden bytes, long and short headers, the writer's and the reader's
// state machines and their texts, each failure leaving the state as it was.
#include "DumpTestObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace Kestrovanix::TrackingDumpsTest {
namespace {

using State = PacketDumpWriter::State;

// The text of the std::runtime_error that call raises; empty when it succeeds.
std::string errorOf(const std::function<void()>& call) {
    // Only std::runtime_error is turned into text; an exception of another type leaves the helper
    // and fails the test. Since success gives an empty string, an expected text that is not empty
    // also proves that the call threw.
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Going through unsigned bytes lets values such as 0xE8 compare equal to the expected ones, where
// a signed char would be negative.
Bytes bytesOfStream(const std::ostringstream& stream) {
    const std::string text = stream.str();
    return Bytes(text.begin(), text.end());
}

TEST(PacketDumpFormat, WritesTheGoldenBytes) {
    std::ostringstream stream;
    PacketDumpWriter writer(stream, false);
    writer.writeTaskId(Tasks::Zyl::Tracking2::Constants::TaskID);
    writer.writePropertyCount(1);
    writer.writeProperty("k", bytesOf("vv"));
    const Bytes payload = {0xE8, 0x03, 0x00, 0x00};
    // The first packet has no earlier time to count from, so it gets the long header with the full
    // time; the next one, 100 ticks later, gets the short one.
    writer.writePacket(0, true, 9, payload.size(), payload.data());
    writer.writePacket(100, true, 9, payload.size(), payload.data());

    // A packet header starts with a little-endian word holding the time times 4, plus 2 for
    // direction true, plus 1 for a short header. Time 0 gives 2 in eight bytes. The second packet
    // stores the difference: 100 * 4 + 2 + 1 = 403 = 0x193, written as 93 01 00. Both go on with
    // the id 9 and the size 4.
    Bytes expected = {0x30, 0x7d, 0xc0, 0xa6, 0xcf, 0xe3, 0xed, 0x44, 0xb9, 0x96, 0x5f, 0x96,
                      0x99, 0x83, 0x92, 0xe2, 0x01, 0x00,       // one property
                      0x01, 0x00, 0x02, 0x00, 'k',  'v',  'v',  // name size, data size, name, data
                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0xE8, 0x03,
                      0x00, 0x00, 0x93, 0x01, 0x00, 0x09, 0x04, 0xE8, 0x03, 0x00, 0x00};
    EXPECT_EQ(bytesOfStream(stream), expected);
}

TEST(PacketDumpFormat, ADumpWithoutPropertiesHasAnEighteenByteHeader) {
    std::ostringstream out;
    PacketDumpWriter writer(out, false);
    writer.writeTaskId(Tasks::Zyl::Tracking2::Constants::TaskID);
    writer.writePropertyCount(0);
    // 16 bytes of task id and 2 of count.
    EXPECT_EQ(out.str().size(), 18u);
    const Bytes payload = {7};
    writer.writePacket(5'000'000'000, false, 3, 1, payload.data());
    // The long header takes 8 bytes for time and flags, 1 for the id and 1 for the size; the
    // single payload byte follows.
    EXPECT_EQ(out.str().size(), 18u + 10 + 1);

    std::istringstream in(out.str());
    PacketDumpReader reader(in);
    EXPECT_EQ(reader.readTaskId(), Tasks::Zyl::Tracking2::Constants::TaskID);
    EXPECT_EQ(reader.readPropertyCount(), 0);
    // With a count of 0 the packet header may be read straight after the count, with no property
    // call in between.
    const auto header = reader.readPacketHeader();
    EXPECT_EQ(header.time, 5'000'000'000);
    EXPECT_FALSE(header.direction);
    EXPECT_EQ(header.id, 3);
    EXPECT_EQ(header.size, 1);
    std::uint8_t data = 0;
    reader.readPacketData(&data);
    EXPECT_EQ(data, 7);
}

TEST(PacketDumpFormat, ShortHeadersUpToTheLimitLongOnesBeyondAndBackwards) {
    std::ostringstream out;
    PacketDumpWriter writer(out, true);  // appending: the first packet is long
    const Bytes payload = {1, 2};
    const std::int64_t base = 637'000'000'000'000'000;
    struct Written {
        std::int64_t time;
        bool direction;
        std::size_t headerSize;
    };
    // A short header has three bytes for time and flags, which leaves 22 bits for the time since
    // the previous packet, whatever its direction. The greatest difference is thus 0x3FFFFF, and
    // 0x400000 needs a long header. The fourth packet lies one tick before the third, and a step
    // back cannot be stored as a difference. The last two are 1 and 0 ticks after their
    // predecessors, so both are short.
    const std::vector<Written> packets = {
        {base, false, 10},                           // first after the properties
        {base + 0x3FFFFF, true, 5},                  // short
        {base + 0x3FFFFF + 0x400000, false, 10},     // long
        {base + 0x3FFFFF + 0x400000 - 1, true, 10},  // backwards: long
        {base + 0x3FFFFF + 0x400000, true, 5},
        {base + 0x3FFFFF + 0x400000, false, 5},  // no time passed
    };
    std::size_t offset = 0;
    for (const Written& packet : packets) {
        writer.writePacket(packet.time, packet.direction, 4, payload.size(), payload.data());
        const std::string text = out.str();
        // Stops the test at the first wrong size, because the offset of each later header depends
        // on it.
        ASSERT_EQ(text.size(), offset + packet.headerSize + payload.size());  // the header ends with id and size
        // The lowest bit of the first byte tells the reader which header follows; the bit above it
        // is the direction.
        EXPECT_EQ(static_cast<std::uint8_t>(text[offset]) & 1, packet.headerSize == 5 ? 1 : 0);
        EXPECT_EQ((static_cast<std::uint8_t>(text[offset]) & 2) != 0, packet.direction);
        offset = text.size();
    }

    // No header of its own: the reader takes packets from the start.
    std::istringstream packetsOnly(out.str());
    PacketDumpReader packetReader(packetsOnly);
    for (const Written& packet : packets) {
        const auto header = packetReader.readPacketHeader();
        // The reader gives full times, so for a short header it has to add the difference to the
        // time of the packet before. A wrong sum would carry on through the short headers that
        // follow.
        EXPECT_EQ(header.time, packet.time);
        EXPECT_EQ(header.direction, packet.direction);
        Bytes data(header.size);
        packetReader.readPacketData(data.data());
        EXPECT_EQ(data, payload);
    }
    EXPECT_EQ(packetReader.packetsRead(), packets.size());
}

TEST(PacketDumpFormat, NegativeTimesReadBackWithTheirSign) {
    std::ostringstream out;
    PacketDumpWriter writer(out, true);
    // The time shares its eight bytes with the two flag bits, so the sign has to survive the
    // packing and unpacking. The null payload is allowed because the size is 0.
    writer.writePacket(-12345, true, 1, 0, nullptr);
    std::istringstream in(out.str());
    PacketDumpReader reader(in);
    const auto header = reader.readPacketHeader();
    EXPECT_EQ(header.time, -12345);
    EXPECT_TRUE(header.direction);
    EXPECT_EQ(header.size, 0);
}

TEST(PacketDumpFormat, APayloadOf255IsWrittenAnd256FailsWithoutWriting) {
    std::ostringstream out;
    PacketDumpWriter writer(out, true);
    // One byte more than the size field can state, so both calls below have real data behind them.
    const Bytes payload(256, 0xAB);
    writer.writePacket(1, false, 2, 255, payload.data());
    EXPECT_EQ(out.str().size(), 10u + 255);
    EXPECT_EQ(errorOf([&] { writer.writePacket(2, false, 2, 256, payload.data()); }),
              "dataSize: too large, must fit into uint8_t");
    // The size is tested before the header goes out. A header without its payload would make a
    // reader take the next record's bytes for data.
    EXPECT_EQ(out.str().size(), 10u + 255);
    EXPECT_EQ(writer.state(), State::PacketWritten);
}

// One row of the table below: setUp brings a new writer into a state, and call must then fail with
// text.
struct WriterCase {
    const char* name;
    std::function<void(PacketDumpWriter&)> setUp;
    std::function<void(PacketDumpWriter&)> call;
    const char* text;
};

TEST(PacketDumpFormat, WriterCallsOutOfOrderOrOversizedGiveTheirTextAndLeaveTheState) {
    const auto id = Tasks::Zyl::Tracking2::Constants::TaskID;
    const auto nothing = [](PacketDumpWriter&) {};
    // Serves as set-up and as the failing call: running it twice is the first case.
    const auto taskId = [id](PacketDumpWriter& w) { w.writeTaskId(id); };
    // Returns a set-up that leaves the writer with count properties still to come. The inner
    // lambda copies id and count because it runs after this call has returned.
    const auto declared = [id](std::uint64_t count) {
        return [id, count](PacketDumpWriter& w) {
            w.writeTaskId(id);
            w.writePropertyCount(count);
        };
    };
    const auto oneProperty = [](PacketDumpWriter& w) { w.writeProperty(1, "a", 0, nullptr); };
    const auto packet = [](PacketDumpWriter& w) { w.writePacket(1, false, 0, 0, nullptr); };
    // Cases that break two rules at once fix the order of the tests. For a property it is the
    // state, the name size, the data size, then the number declared; for a packet the size comes
    // before the missing properties. The null pointers beside sizes of 65536 or 256 rely on this,
    // since the call must fail before it touches the data.
    const std::vector<WriterCase> cases = {
        {"task id twice", taskId, taskId, "unexpected state"},
        {"count before the task id", nothing, [](PacketDumpWriter& w) { w.writePropertyCount(0); }, "unexpected state"},
        {"count twice", declared(1), [](PacketDumpWriter& w) { w.writePropertyCount(1); }, "unexpected state"},
        {"property before the count", taskId, oneProperty, "unexpected state"},
        {"property first of all", nothing, oneProperty, "unexpected state"},
        {"task id after the count", declared(1), taskId, "unexpected state"},
        {"count too large", taskId, [](PacketDumpWriter& w) { w.writePropertyCount(65536); },
         "count: too large, must fit into uint16_t"},
        {"name too large", declared(1), [](PacketDumpWriter& w) { w.writeProperty(65536, nullptr, 0, nullptr); },
         "nameSize: too large, must fit into uint16_t"},
        {"data too large", declared(1), [](PacketDumpWriter& w) { w.writeProperty(1, "a", 65536, nullptr); },
         "dataSize: too large, must fit into uint16_t"},
        {"name tested before data", declared(1),
         [](PacketDumpWriter& w) { w.writeProperty(65536, nullptr, 65536, nullptr); },
         "nameSize: too large, must fit into uint16_t"},
        {"state tested before sizes", taskId,
         [](PacketDumpWriter& w) { w.writeProperty(65536, nullptr, 65536, nullptr); }, "unexpected state"},
        {"sizes tested before the count", declared(0),
         [](PacketDumpWriter& w) { w.writeProperty(1, "a", 65536, nullptr); },
         "dataSize: too large, must fit into uint16_t"},
        {"more properties than declared", declared(0), oneProperty,
         "wrong state: attempt to write more properties than declared"},
        {"more properties than declared after one",
         [id](PacketDumpWriter& w) {
             w.writeTaskId(id);
             w.writePropertyCount(1);
             // Uses up the single declared property, so the same call once more is one too many.
             w.writeProperty(1, "a", 0, nullptr);
         },
         oneProperty, "wrong state: attempt to write more properties than declared"},
        {"packet before the properties", declared(2), packet,
         "wrong state: attempt to write a packet before properties are done"},
        {"size tested before the properties", declared(2),
         [](PacketDumpWriter& w) { w.writePacket(1, false, 0, 256, nullptr); },
         "dataSize: too large, must fit into uint8_t"},
        {"property after a packet",
         [declared, packet](PacketDumpWriter& w) {
             // declared(0) only builds the set-up, and the second pair of parentheses runs it.
             // Once a packet is written, a property fails on the state and no longer on the number
             // declared.
             declared(0)(w);
             packet(w);
         },
         oneProperty, "unexpected state"},
    };
    for (const WriterCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::ostringstream out;
        PacketDumpWriter writer(out, false);
        // Runs outside errorOf, so a set-up that fails ends the test instead of passing for the
        // expected error.
        test.setUp(writer);
        const std::string before = out.str();
        const State state = writer.state();
        EXPECT_EQ(errorOf([&] { test.call(writer); }), test.text);
        // A refused call must leave no partial record in the stream and must not move the state,
        // so the writer can go on with a valid call.
        EXPECT_EQ(out.str(), before);
        EXPECT_EQ(writer.state(), state);
    }
}

TEST(PacketDumpFormat, AFailedStreamGivesCannotWriteAndKeepsTheState) {
    std::ostringstream out;
    PacketDumpWriter writer(out, false);
    writer.writeTaskId(Tasks::Zyl::Tracking2::Constants::TaskID);
    out.setstate(std::ios::badbit);
    EXPECT_EQ(errorOf([&] { writer.writePropertyCount(0); }), "cannot write to stream");
    EXPECT_EQ(writer.state(), State::TaskIdWritten);
    // Once the stream works again the same call succeeds, which it could not if the failed attempt
    // had moved the state past the task id.
    out.clear();
    writer.writePropertyCount(0);
    EXPECT_EQ(writer.state(), State::CountWritten);

    std::ofstream closed;  // never opened
    // Construction on an unopened stream succeeds; the first write reports the failure. The state
    // checked below is the one an appending writer starts in.
    PacketDumpWriter appending(closed, true);
    EXPECT_EQ(errorOf([&] { appending.writePacket(1, false, 0, 0, nullptr); }), "cannot write to stream");
    EXPECT_EQ(appending.state(), State::PropertyWritten);
}

TEST(PacketDumpFormat, ReaderCallsOutOfOrderGiveTheirTextAndLeaveTheState) {
    std::ostringstream out;
    // The second property has neither name nor data, to take the reader through reads of size
    // zero.
    writeHeader(out, {{"a", {1}}, {"", {}}});
    PacketDumpWriter writer(out, true);
    const Bytes payload = {5, 6};
    writer.writePacket(10, true, 1, payload.size(), payload.data());

    std::istringstream in(out.str());
    PacketDumpReader reader(in);
    using R = PacketDumpReader::State;
    // Large enough for every name, value and payload in this dump, the longest having two bytes.
    std::uint8_t buffer[8];
    EXPECT_EQ(errorOf([&] { reader.readPropertyCount(); }), "unexpected state");
    EXPECT_EQ(errorOf([&] { reader.readPropertyHeader(); }), "unexpected state");
    EXPECT_EQ(errorOf([&] { reader.readPacketData(buffer); }), "unexpected state");
    EXPECT_EQ(reader.state(), R::Empty);
    reader.readTaskId();
    EXPECT_EQ(errorOf([&] { reader.readTaskId(); }), "unexpected state");
    EXPECT_EQ(errorOf([&] { reader.readPropertyName(buffer); }), "unexpected state");
    EXPECT_EQ(reader.readPropertyCount(), 2);
    // The number in this text is not the number of properties left: it is still 2 after the first
    // property has been read whole, and one header too many after both gives 1.
    EXPECT_EQ(errorOf([&] { reader.readPacketHeader(); }), "properties 2");
    EXPECT_EQ(errorOf([&] { reader.readPropertyData(buffer); }), "unexpected state");
    EXPECT_EQ(reader.state(), R::CountRead);
    auto header = reader.readPropertyHeader();
    EXPECT_EQ(header.nameSize, 1);
    EXPECT_EQ(header.dataSize, 1);
    // Name and data follow each other in the stream, so the data cannot be asked for before the
    // name has been read.
    EXPECT_EQ(errorOf([&] { reader.readPropertyData(buffer); }), "unexpected state");
    EXPECT_EQ(errorOf([&] { reader.readPacketHeader(); }), "properties 2");
    reader.readPropertyName(buffer);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(errorOf([&] { reader.readPropertyName(buffer); }), "unexpected state");
    reader.readPropertyData(buffer);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(errorOf([&] { reader.readPacketHeader(); }), "properties 2");
    header = reader.readPropertyHeader();
    EXPECT_EQ(header.nameSize, 0);
    // These two reads take no bytes, but they carry the reader through the name to the state after
    // the data.
    reader.readPropertyName(buffer);
    reader.readPropertyData(buffer);
    EXPECT_EQ(reader.state(), R::PropertyDataRead);
    EXPECT_EQ(errorOf([&] { reader.readPropertyHeader(); }), "properties 1");
    EXPECT_EQ(reader.state(), R::PropertyDataRead);
    // The refused property header above consumed nothing, so the packet is still read from its
    // first byte.
    const auto packet = reader.readPacketHeader();
    EXPECT_EQ(packet.time, 10);
    EXPECT_TRUE(packet.direction);
    EXPECT_EQ(errorOf([&] { reader.readPropertyHeader(); }), "unexpected state");
    reader.readPacketData(buffer);
    EXPECT_EQ(buffer[1], 6);
    EXPECT_EQ(errorOf([&] { reader.readPacketData(buffer); }), "unexpected state");

    // Past the last packet: the stream error, at the end of the file, the state kept.
    EXPECT_EQ(errorOf([&] { reader.readPacketHeader(); }), "cannot read from stream");
    // The end-of-file flag tells a dump that simply ended from a stream that failed in another
    // way, as the text is the same for both.
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(reader.state(), R::PacketDataRead);
    EXPECT_EQ(reader.packetsRead(), 1u);
}

TEST(PacketDumpFormat, ACutRecordIsAStreamErrorAtTheEnd) {
    std::ostringstream out;
    PacketDumpWriter writer(out, true);
    const Bytes payload(20, 3);
    writer.writePacket(10, true, 1, payload.size(), payload.data());
    const std::string whole = out.str();
    // The record has 30 bytes, a long header of 10 and a payload of 20. The cuts fall inside the
    // time, between id and size, after the first payload byte, and one byte before the end.
    for (std::size_t cut : {std::size_t{3}, std::size_t{9}, std::size_t{11}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        std::istringstream in(whole.substr(0, cut));
        PacketDumpReader reader(in);
        // Both reads share one call because the first two cuts fail in the header and the other
        // two only in the data.
        const std::string error = errorOf([&] {
            reader.readPacketHeader();
            Bytes data(payload.size());
            reader.readPacketData(data.data());
        });
        EXPECT_EQ(error, "cannot read from stream");
        EXPECT_TRUE(in.eof());
        // A packet counts once its data is read: with cuts 11 and 29 the header was whole and the
        // count still stays 0.
        EXPECT_EQ(reader.packetsRead(), 0u);
    }
}

}  // namespace
}  // namespace Kestrovanix::TrackingDumpsTest
