// Long run of echo-task traffic over the simulated tracker with a disconnect every few
// seconds. KX_SOAK_SECONDS sets the length (default 120).

#include "SimTrackerLink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace DeviceNetworkTest;
namespace Sim = Kestrovanix::Sim;

namespace {

constexpr auto Epoch = 4s;

// Sanitizers hold freed memory back (quarantine, shadow): resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeaningful = false;
#else
constexpr bool MemoryIsMeaningful = true;
#endif
constexpr size_t Window = 8;  // packets in flight

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::seconds soakLength() {
    const char* text = std::getenv("KX_SOAK_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::atoi(text) : 120);
}

// Sends numbered echo packets with a few in flight and checks that every one comes back, in
// order, with its bytes. Answers how many went both ways.
uint64_t echoFor(const ISynchronousConnection& echo, std::chrono::steady_clock::duration length, uint64_t& next) {
    uint64_t sent = next, received = next, checked = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end || received < sent) {
        while (sent - received < Window && std::chrono::steady_clock::now() < end) {
            uint8_t payload[Sim::EchoEventSize] = {};
            std::memcpy(payload, &sent, sizeof sent);
            LongBool ok;
            echo.writePacket(Interop::Packet{Sim::EchoEventId, payload, sizeof payload}, ok);
            if (!static_cast<bool>(ok)) break;  // queue full: read first
            ++sent;
        }
        LongBool finished;
        std::vector<Interop::Packet> packets;
        echo.getAvailablePackets(finished, packets);
        EXPECT_FALSE(static_cast<bool>(finished));
        if (static_cast<bool>(finished)) break;
        for (const auto& packet : packets) {
            uint64_t number = 0;
            EXPECT_EQ(packet.size, Sim::EchoEventSize);
            if (packet.size >= sizeof number) std::memcpy(&number, packet.data, sizeof number);
            EXPECT_EQ(number, received) << "echo lost or reordered";
            ++received;
            ++checked;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!packets.empty()) lastProgress = now;
        if (now - lastProgress > 5s) {
            ADD_FAILURE() << "echo stalled with " << sent - received << " packets in flight";
            break;
        }
        if (packets.empty()) std::this_thread::sleep_for(200us);
    }
    next = received;
    return checked;
}

TEST(NetworkSoakTest, EchoTrafficWithPeriodicDisconnectsLosesNothingAndKeepsMemoryFlat) {
    ILibrary library = loadLibrary();
    SimTrackerLink sim(Sim::SimTracker::rootAndChild(), 20ms);
    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();
    INetwork network;
    library.createNetwork(ipFilter(library, TrackerAddress, "255.255.255.255"), network);
    ASSERT_TRUE(network);

    const auto end = std::chrono::steady_clock::now() + soakLength();
    size_t settledMemory = 0;
    uint64_t next = 0, total = 0;
    for (int epoch = 0; std::chrono::steady_clock::now() < end; ++epoch) {
        SCOPED_TRACE(epoch);
        const auto nodes = waitForNodes(network, 2);
        ASSERT_EQ(nodes.size(), 2u);
        ISynchronousConnection echo;
        network.nodeStartTask2(nodes[epoch % 2], interfaceId(Sim::echoTaskId()), echo);
        ASSERT_TRUE(echo);
        total += echoFor(echo, Epoch, next);
        echo = ISynchronousConnection();
        sim.tracker.closeLink();
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        sim.tracker.log().clear();  // the simulator's record of host messages, not the library's
        if (epoch == 1) settledMemory = residentBytes();
    }
    EXPECT_GT(total, 0u);
    if (MemoryIsMeaningful && settledMemory != 0) {
        // Allocator caches move a little; a leak per packet or per link would be megabytes.
        EXPECT_LT(residentBytes(), settledMemory + 4 * 1024 * 1024)
            << "resident memory grew from " << settledMemory << " to " << residentBytes();
    }
    network = INetwork();
    EXPECT_TRUE(settlesAt(threads, descriptors))
        << threadCount() << " threads, " << descriptorCount() << " descriptors";
    std::printf("echoed %llu packets\n", static_cast<unsigned long long>(total));
}

}  // namespace
