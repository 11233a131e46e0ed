// A connection filtered through the dump writer filter: what is recorded, what is passed on,
// what releasing either face detaches, and both directions on threads while receivers change.
#include "DumpTestObjects.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <thread>

namespace Kestrovanix::TrackingDumpsTest {
namespace {

using InterfaceContract::Codes::Fail;
using InterfaceContract::Codes::Ok;
using InterfaceContract::Codes::Pointer;
using KxTest::failureOf;

// The device side calls the filtered connection (face 0), and the cotask sends through the
// receiver it was given (face 1). Both faces lead through one filter, which writes each packet to
// the dump before passing it on.
class FilteredConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The header goes through the same stream that is then moved into the filter, so the
        // packets follow it directly.
        std::ofstream file(path, std::ios::binary);
        writeHeader(file, {{"sys/x", {1, 2}}});
        // As a recording start writes it: device packets with direction 0, cotask ones with 1.
        filter = ObjectPtr<PacketDumpWriterFilter>::create(std::move(file), false).as<IPacketFilter>();
        // Wrapping the connection also gives the cotask its receiver, so the direction out of the
        // cotask works before a device is attached.
        filtered = filterConnection(cotask.as<Interop::IConnection>(), filter);
    }
    // Lets go of everything that holds the filter, which closes the dump, and reads it.
    std::vector<RecordedPacket> finish() {
        // The filter is held here, by the device face and by the face the cotask keeps. All three
        // have to go, or the stream would stay open and the file might be read before its last
        // bytes are written.
        filter.reset();
        filtered.reset();
        cotask->letGo();
        return readPackets(path);
    }

    // The folder is declared before the path because the path is built from it, and it is removed
    // only after the members below have let go of the file.
    TemporaryFolder folder;
    const std::string path = folder.file("dump");
    ObjectPtr<RecordingConnection> cotask = ObjectPtr<RecordingConnection>::create("cotask");
    ObjectPtr<RecordingReceiver> device = ObjectPtr<RecordingReceiver>::create();
    IPacketFilter filter;
    Interop::IConnection filtered;
};

TEST_F(FilteredConnectionTest, BothDirectionsPassAndAreRecordedInOrderWithTheirBits) {
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    // Attaches the device as the receiver of what the cotask sends.
    ASSERT_TRUE(cotask->receiver());
    filtered.packet(packetOf(2, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(cotask->send(9, {0xE8, 0x03, 0, 0}));
    filtered.packet(packetOf(7, {0, 0x80, 0, 0x40, 0x20}));
    EXPECT_EQ(cotask->received, (std::vector<Received>{{2, {1, 2, 3, 4, 5, 6}}, {7, {0, 0x80, 0, 0x40, 0x20}}}));
    EXPECT_EQ(device->received, (std::vector<Received>{{9, {0xE8, 0x03, 0, 0}}}));

    // Taken after the last packet, so it bounds all the recorded times from above.
    const auto before = Zyl::Tracking::KestrovanixCorporateClock::now().time_since_epoch().count();
    const auto packets = finish();
    ASSERT_EQ(packets.size(), 3u);
    // False marks a packet from the device to the cotask and true one from the cotask to the
    // device, so the dump shows the two directions interleaved in the order of the calls.
    EXPECT_FALSE(packets[0].direction);
    EXPECT_EQ(packets[0].id, 2);
    EXPECT_TRUE(packets[1].direction);
    EXPECT_EQ(packets[1].id, 9);
    EXPECT_EQ(packets[1].payload, (Bytes{0xE8, 0x03, 0, 0}));
    EXPECT_FALSE(packets[2].direction);
    EXPECT_EQ(packets[2].payload, (Bytes{0, 0x80, 0, 0x40, 0x20}));
    EXPECT_LE(packets[0].time, packets[1].time);
    EXPECT_LE(packets[1].time, packets[2].time);
    EXPECT_LE(packets[2].time, before);
    // The clock counts in ticks of 100 ns, so 600,000,000 of them make 60 seconds.
    EXPECT_GT(packets[0].time, before - 600'000'000);  // within a minute
}

TEST_F(FilteredConnectionTest, ADirectionWithoutReceiverLeavesTheDumpUnchanged) {
    ASSERT_TRUE(cotask->send(9, {1, 2, 3, 4}));  // succeeds, goes nowhere
    // An empty receiver detaches the cotask from the filter, so now neither direction has a
    // target.
    filter.setIncomingDataReceiver(Interop::IDataReceiver());
    EXPECT_EQ(failureOf([&] { filtered.packet(packetOf(1, {0, 0, 0, 0})); }).first, Ok);
    EXPECT_TRUE(cotask->received.empty());
    EXPECT_TRUE(device->received.empty());
    // A packet without a receiver is not written either, so the dump holds just the packets that
    // had somewhere to go.
    EXPECT_TRUE(finish().empty());
}

TEST_F(FilteredConnectionTest, ReleasingTheDeviceFaceDetachesBothReceivers) {
    std::atomic<bool> deviceGone{false};
    // The flag is set when the receiver is destroyed, which shows when its last reference went.
    device->destruction.flag = &deviceGone;
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    // From here on the filter alone keeps the device receiver alive.
    device.reset();
    // The cotask is still attached, so this packet is passed on and recorded. It is the one packet
    // expected at the end.
    filtered.packet(packetOf(1, {1, 2, 3, 4}));
    filtered.reset();
    EXPECT_TRUE(deviceGone.load());              // the outgoing receiver was let go
    ASSERT_TRUE(cotask->send(9, {1, 2, 3, 4}));  // face 1 still held, the packet goes nowhere
    EXPECT_EQ(finish().size(), 1u);
}

TEST_F(FilteredConnectionTest, ReleasingTheCotaskFaceFirstDetachesBothReceivers) {
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    ASSERT_TRUE(cotask->send(9, {1, 2, 3, 4}));
    // The cotask drops its face, which detaches the cotask as well as the device from the filter.
    cotask->letGo();
    // The device face is still held: its packets succeed and go nowhere.
    EXPECT_EQ(failureOf([&] { filtered.packet(packetOf(1, {1, 2, 3, 4})); }).first, Ok);
    // The packet after the release is neither delivered nor recorded, so the dump keeps only the
    // one sent before it.
    EXPECT_TRUE(cotask->received.empty());
    EXPECT_EQ(finish().size(), 1u);
}

TEST_F(FilteredConnectionTest, AReceiverThatFailsLeavesItsPacketRecorded) {
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    // The refusal makes the receiver throw when the packet reaches it, after the filter has
    // written it.
    cotask->refusal = {0x80001234, "cotask refuses"};
    EXPECT_EQ(failureOf([&] {
                  filtered.packet(packetOf(1, {1, 2, 3, 4}));
              }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("cotask refuses")));
    device->refusal = {0x8007000E, "WriteBufferOverflow"};
    EXPECT_EQ(failureOf([&] {
                  cotask->send(9, {1, 2, 3, 4});
              }),
              std::make_pair(ExceptionCode{0x8007000E}, std::string("WriteBufferOverflow")));
    // Both refused packets are in the dump, and each refusal came back to its sender with its own
    // code and message.
    EXPECT_EQ(finish().size(), 2u);
}

TEST_F(FilteredConnectionTest, APayloadThatCannotBeRecordedIsNotPassedOn) {
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    // The dump stores a payload's size in one byte, so 255 is the largest that fits and 256 the
    // smallest that does not.
    const Bytes tooLong(256, 1);
    EXPECT_EQ(failureOf([&] { filtered.packet(packetOf(1, tooLong)); }),
              std::make_pair(Fail, std::string("dataSize: too large, must fit into uint8_t")));
    EXPECT_TRUE(cotask->received.empty());
    // The size is checked before anything is written, so the dump does not end in half a packet.
    EXPECT_TRUE(finish().empty());
}

TEST_F(FilteredConnectionTest, TwoDirectionsOnTwoThreadsWhileAThirdSwapsReceivers) {
    // Ends that only count, so that they may be called from several threads.
    filtered.reset();
    cotask->letGo();
    ObjectPtr<RecordingReceiver> other = ObjectPtr<RecordingReceiver>::create(false);
    ObjectPtr<RecordingConnection> quiet = ObjectPtr<RecordingConnection>::create("", nullptr, false);
    device = ObjectPtr<RecordingReceiver>::create(false);
    cotask = ObjectPtr<RecordingConnection>::create("", nullptr, false);
    filtered = filterConnection(cotask.as<Interop::IConnection>(), filter);
    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
    // Fetched once before the threads start, so the sending loop uses a reference of its own.
    Interop::IDataReceiver cotaskSend = cotask->receiver();
    constexpr int rounds = 3000;
    std::atomic<bool> stop{false};
    std::thread deviceSide([&] {
        const Bytes payload(6, 1);
        for (int k = 0; k < rounds; ++k) filtered.packet(packetOf(2, payload));
    });
    std::thread cotaskSide([&] {
        const Bytes payload(4, 2);
        for (int k = 0; k < rounds; ++k) cotaskSend.packet(packetOf(9, payload));
    });
    std::thread swapper([&] {
        for (int k = 0; !stop.load(); ++k) {
            // The four steps send the cotask's packets to another receiver, send the device's
            // packets to another connection, leave the cotask's packets without a receiver, and
            // then put both original receivers back. Packets are sent in every one of these
            // states.
            switch (k % 4) {
                case 0:
                    filtered.setDataReceiver(other.as<Interop::IDataReceiver>());
                    break;
                case 1:
                    filter.setIncomingDataReceiver(quiet.as<Interop::IDataReceiver>());
                    break;
                case 2:
                    filtered.setDataReceiver(Interop::IDataReceiver());
                    break;
                default:
                    filtered.setDataReceiver(device.as<Interop::IDataReceiver>());
                    filter.setIncomingDataReceiver(cotask.as<Interop::IDataReceiver>());
                    break;
            }
        }
    });
    // The senders are joined first and the swapper is stopped afterwards, so the receivers keep
    // changing until the last packet is through.
    deviceSide.join();
    cotaskSide.join();
    stop = true;
    swapper.join();
    // Read after all three threads have ended. Packets that met no receiver are in none of the
    // counts, so the sum may be less than the 2 * 3000 sent.
    const int passed = device->count + other->count + cotask->count + quiet->count;
    EXPECT_GT(passed, 0);
    // This reference holds the cotask's face and with it the filter; the dump would not be closed
    // while it is alive.
    cotaskSend.reset();
    // Each packet must be recorded exactly when it is delivered. A swap between writing and
    // passing on that lost the receiver would make the two numbers differ.
    EXPECT_EQ(finish().size(), static_cast<std::size_t>(passed));
}
TEST(DumpWriterFilterTest, AFilterMadeFromAFileNameAppendsWithALongFirstHeader) {
    TemporaryFolder folder;
    const std::string path = folder.file("dump");
    {
        std::ofstream file(path, std::ios::binary);
        writeHeader(file, {});
        PacketDumpWriter writer(file, true);
        writer.writePacket(1000, false, 3, 1, Bytes{7}.data());
    }
    // The offset at which the filter's first packet header has to start if the filter appends.
    const std::size_t before = fileBytes(path).size();
    ObjectPtr<RecordingReceiver> receiver = ObjectPtr<RecordingReceiver>::create();
    {
        // With true as the second argument incoming packets are recorded with direction 1, the
        // reverse of the fixture's filter, which is made with false.
        const IPacketFilter filter = ObjectPtr<PacketDumpWriterFilter>::create(path, true).as<IPacketFilter>();
        filter.setIncomingDataReceiver(receiver.as<Interop::IDataReceiver>());
        filter.setOutgoingDataReceiver(receiver.as<Interop::IDataReceiver>());
        filter.processIncomingPacket(packetOf(4, {1, 2}));
        filter.processOutgoingPacket(packetOf(5, {3}));
    }
    const Bytes bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), before);
    // Bit 0 of the first header byte is clear for a long header and bit 1 holds the direction. The
    // filter does not know the time of the packet already in the file, so its first header has to
    // be a long one.
    EXPECT_EQ(bytes[before] & 1, 0);  // long
    EXPECT_EQ(bytes[before] & 2, 2);  // incoming: direction 1
    const auto packets = readPackets(path);
    // The packet written beforehand and the two appended ones; opening by name has not cut the
    // file off.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].time, 1000);
    EXPECT_TRUE(packets[1].direction);
    EXPECT_EQ(packets[1].payload, (Bytes{1, 2}));
    EXPECT_FALSE(packets[2].direction);
    EXPECT_EQ(receiver->received, (std::vector<Received>{{4, {1, 2}}, {5, {3}}}));
}

TEST(DumpWriterFilterTest, ADumpThatCannotBeWrittenStopsBothDirections) {
    TemporaryFolder folder;
    ObjectPtr<RecordingReceiver> receiver = ObjectPtr<RecordingReceiver>::create();
    const IPacketFilter filter =
        ObjectPtr<PacketDumpWriterFilter>::create(folder.file("no/such/folder/dump"), true).as<IPacketFilter>();
    filter.setIncomingDataReceiver(receiver.as<Interop::IDataReceiver>());
    filter.setOutgoingDataReceiver(receiver.as<Interop::IDataReceiver>());
    const auto cannotWrite = std::make_pair(Fail, std::string("cannot write to stream"));
    EXPECT_EQ(failureOf([&] { filter.processIncomingPacket(packetOf(1, {1})); }), cannotWrite);
    EXPECT_EQ(failureOf([&] { filter.processOutgoingPacket(packetOf(9, {1, 2, 3, 4})); }), cannotWrite);
    // Writing comes before passing on, so a packet that cannot be written never reaches its
    // receiver.
    EXPECT_TRUE(receiver->received.empty());
}

// A filter whose detaching calls fail.
class DetachRefusingFilter
    : public InterfaceContract::Implements<DetachRefusingFilter, InterfaceContract::InterfacedObject, IPacketFilter> {
public:
    // Counts the call before it may throw, so refused calls are counted too. A real receiver is
    // accepted, which lets the filter be attached before its detaching fails.
    void setIncomingDataReceiver(const Interop::IDataReceiver& receiver) {
        ++incomingCalls;
        if (!receiver) throw std::runtime_error("incoming refused");
    }
    void setOutgoingDataReceiver(const Interop::IDataReceiver& receiver) {
        ++outgoingCalls;
        if (!receiver) throw std::runtime_error("outgoing refused");
    }
    void processIncomingPacket(const Interop::Packet&) {}
    void processOutgoingPacket(const Interop::Packet&) {}
    int incomingCalls = 0;
    int outgoingCalls = 0;
};

TEST(ConnectionFilterTest, AFilterThatFailsToDetachIsLoggedAndIgnored) {
    ObjectPtr<DetachRefusingFilter> refusing = ObjectPtr<DetachRefusingFilter>::create();
    ObjectPtr<RecordingConnection> cotask = ObjectPtr<RecordingConnection>::create();
    Interop::IConnection filtered = filterConnection(cotask.as<Interop::IConnection>(), refusing.as<IPacketFilter>());
    // Building the filtered connection attaches the cotask with a single call.
    EXPECT_EQ(refusing->incomingCalls, 1);
    filtered.reset();  // face 0: both detaching calls are made, both fail, nothing escapes
    // The incoming call is made although the outgoing one fails, or the other way round: one
    // refusal does not stop the other receiver from being detached.
    EXPECT_EQ(refusing->outgoingCalls, 1);
    EXPECT_EQ(refusing->incomingCalls, 2);
    cotask->letGo();  // face 1: the same again
    EXPECT_EQ(refusing->outgoingCalls, 2);
    EXPECT_EQ(refusing->incomingCalls, 3);
}

TEST(ConnectionFilterTest, AConnectionThatRefusesItsReceiverFailsTheFilteringAndKeepsNothing) {
    ObjectPtr<RecordingConnection> cotask = ObjectPtr<RecordingConnection>::create();
    // Makes the cotask's connection throw when it is handed its receiver, which happens inside the
    // filtering call.
    cotask->setRefusal = {0x80001234, "no receiver wanted"};
    ObjectPtr<RecordingReceiver> receiver = ObjectPtr<RecordingReceiver>::create();
    TemporaryFolder folder;
    ObjectPtr<PacketDumpWriterFilter> filter = ObjectPtr<PacketDumpWriterFilter>::create(folder.file("d"), true);
    std::atomic<bool> cotaskGone{false};
    // Set when the connection is destroyed, so a reference left behind in the filter would show as
    // a flag that stays false.
    cotask->destruction.flag = &cotaskGone;
    EXPECT_EQ(failureOf([&] { filterConnection(cotask.as<Interop::IConnection>(), filter.as<IPacketFilter>()); }),
              std::make_pair(ExceptionCode{0x80001234}, std::string("no receiver wanted")));
    // Drops the test's own reference, which should now be the last one.
    cotask.reset();
    EXPECT_TRUE(cotaskGone.load());  // the filter did not keep it
    // An empty connection and an empty filter are each turned down with the pointer code.
    EXPECT_EQ(failureOf([&] { filterConnection(Interop::IConnection(), filter.as<IPacketFilter>()); }).first, Pointer);
    EXPECT_EQ(failureOf([&] {
                  filterConnection(ObjectPtr<RecordingConnection>::create().as<Interop::IConnection>(),
                                   IPacketFilter());
              }).first,
              Pointer);
}

TEST(ConnectionFilterTest, EachFaceAnswersTheConnectionInterfacesInItsOwnDomain) {
    ObjectPtr<RecordingConnection> cotask = ObjectPtr<RecordingConnection>::create();
    TemporaryFolder folder;
    const Interop::IConnection filtered =
        filterConnection(cotask.as<Interop::IConnection>(),
                         ObjectPtr<PacketDumpWriterFilter>::create(folder.file("d"), true).as<IPacketFilter>());
    EXPECT_TRUE(filtered.queryInterface<Interop::IDataReceiver>());
    // The receiver the cotask was given is the other face of the same connection.
    const Interop::IDataReceiver cotaskFace = cotask->receiver();
    EXPECT_TRUE(cotaskFace.queryInterface<Interop::IConnection>());
    // The connection reached from the cotask's side is a different interface pointer from the
    // device's one, so each side counts its references in its own domain.
    EXPECT_NE(cotaskFace.queryInterface<Interop::IConnection>().raw(), filtered.raw());
    // The filter is a separate object and cannot be reached by asking a face for it.
    EXPECT_FALSE(filtered.queryInterface<IPacketFilter>());
}

}  // namespace
}  // namespace Kestrovanix::TrackingDumpsTest
