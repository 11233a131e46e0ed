/*
 * Closes the simulated tracker's link 50 times under one living network and checks that each loss
 * removes the nodes and each return brings them back. A sniffer counts opened and closed links,
 * which ties every pass to exactly one link. Thread and descriptor counts taken before the network
 * exists are compared with those after its release.
 */
#include "SimTrackerLink.h"

#include <gtest/gtest.h>

using namespace DeviceNetworkTest;

namespace {

constexpr int Cycles = 50;

// The link is lost and found again many times; at the end the network is released with its
// link open. Nothing of it may stay behind.
TEST(NetworkCycleTest, LostAndFoundLinksLeaveNoThreadOrDescriptor) {
    ILibrary library = loadLibrary();
    auto links = ObjectPtr<LinkCounter>::create();
    library.queryInterface<Sniffer::ISnifferable>().setSniffer(links.as<Sniffer::ISniffer>());
    SimTrackerLink sim(Kestrovanix::Sim::SimTracker::rootAndChild(), 20ms);
    // Taken once the simulator is running, so that its own threads and descriptors belong to the
    // baseline.
    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();

    INetwork network;
    library.createNetwork(ipFilter(library, TrackerAddress, "255.255.255.255"), network);
    ASSERT_TRUE(network);
    NodeHandle last = 0;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const auto nodes = waitForNodes(network, 2);
        ASSERT_EQ(nodes.size(), 2u);
        // Handles must keep growing over reconnects, so an old handle never names a new node.
        EXPECT_GT(nodes[0], last);
        last = nodes[1];
        sim.tracker.closeLink();
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        // The nodes vanish before the link is freed, so this is a separate wait.
        ASSERT_TRUE(eventually([&] { return links->disconnects.load() == cycle + 1; }));
    }
    ASSERT_EQ(waitForNodes(network, 2).size(), 2u);
    // 50 lost links and the one now open make 51 connects; the release below brings the
    // disconnects to 51 too.
    EXPECT_EQ(links->connects.load(), Cycles + 1);

    library.setLogLevel(LogLevel{2});
    const std::string output = releaseCapturingOutput(network);
    library.setLogLevel(LogLevel{6});
    EXPECT_EQ(occurrences(output, "[info] Release network"), 1u) << output;
    EXPECT_TRUE(eventually([&] { return links->disconnects.load() == Cycles + 1; }));
    EXPECT_TRUE(settlesAt(threads, descriptors))
        << threadCount() << " threads, " << descriptorCount() << " descriptors";
    library.queryInterface<Sniffer::ISnifferable>().setSniffer(Sniffer::ISniffer());
}

}  // namespace
