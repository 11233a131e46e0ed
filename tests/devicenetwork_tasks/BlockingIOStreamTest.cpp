// The blocking packet stream: batches in arrival order, pointers into the batch, the task's end.
#include <kestrovanix/devicenetwork/tasks/BlockingIOStream.h>

#include <gtest/gtest.h>

#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using InterfaceContract::LongBool;
using InterfaceContract::ObjectPtr;

// Drives one stream object from both of its ends: receive() pushes packets in as the task does,
// and client reads them out in batches. Both interfaces belong to the same object, so a reader on
// another thread can wait for what the test thread pushes. Dropping receiver stands for the end of
// the task, after which reads come back empty and writes are refused.
class BlockingIOStreamTest : public ::testing::Test {
protected:
    void receive(uint8_t id, std::vector<uint8_t> bytes) {
        // bytes is gone when this returns, while the tests look at the data later, so the checks
        // hold only if the stream keeps its own copy.
        receiver.packet(Interop::Packet{id, bytes.data(), static_cast<uint32_t>(bytes.size())});
    }

    ObjectPtr<BlockingIOStream> stream = ObjectPtr<BlockingIOStream>::create();
    ISynchronousConnection client = stream.as<ISynchronousConnection>();
    Interop::IDataReceiver receiver =
        static_cast<InterfaceContract::LifeTimeController<1>*>(stream.get())->queryInterface<Interop::IDataReceiver>();
};

TEST_F(BlockingIOStreamTest, BatchesKeepArrivalOrderAndSizeZeroHasNoPointer) {
    receive(1, {1, 2, 3});
    receive(2, {});
    receive(0, {4, 5});
    // Starts as true, so the check below shows that the call itself wrote false.
    LongBool finished = true;
    std::vector<Interop::Packet> packets;
    client.getAvailablePackets(finished, packets);
    EXPECT_FALSE(finished);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].id, 1);
    EXPECT_EQ(std::vector<uint8_t>(packets[0].data, packets[0].data + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(packets[1].id, 2);
    EXPECT_EQ(packets[1].size, 0u);
    EXPECT_EQ(packets[1].data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(packets[2].data, packets[2].data + 2), (std::vector<uint8_t>{4, 5}));
    client.getAvailablePackets(finished, packets);
    EXPECT_TRUE(packets.empty());
    EXPECT_FALSE(finished);
}

TEST_F(BlockingIOStreamTest, TaskEndWakesAWaitingReaderAfterTheLastPackets) {
    receive(3, {9});
    std::vector<Interop::Packet> waited{Interop::Packet{}};
    std::thread reader;
    {
        std::vector<Interop::Packet> first;
        client.getPackets(first);
        ASSERT_EQ(first.size(), 1u);
        // The reader may run before or after packet 4 and the end arrive. Both orders are valid,
        // and the branch on waited below tells them apart.
        reader = std::thread([&] { client.getPackets(waited); });
    }
    receive(4, {7});
    receiver = {};  // the task closes
    reader.join();
    LongBool finished = true;
    std::vector<Interop::Packet> packets;
    client.getAvailablePackets(finished, packets);
    // Whatever the reader did not take comes first, then the end.
    if (waited.empty()) {
        EXPECT_EQ(packets.size(), 1u);
        EXPECT_FALSE(finished);
        client.getAvailablePackets(finished, packets);
    }
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(finished);
    client.getPackets(packets);
    EXPECT_TRUE(packets.empty());
    LongBool ok = true;
    client.writePacket(Interop::Packet{0, nullptr, 0}, ok);
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test
