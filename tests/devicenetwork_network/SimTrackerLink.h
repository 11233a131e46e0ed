#pragma once
// A simulated network tracker at 127.0.0.2: its link on port 48052 and its announcements to
// 127.0.0.1:48101, and the network that finds it.

#include "NetworkTestSupport.h"

#include <kestrovanix/sim/SimTracker.h>
#include <kestrovanix/sim/TcpListener.h>
#include <kestrovanix/sim/UdpAnnouncer.h>

#include <cstring>
#include <memory>

namespace DeviceNetworkTest {

inline constexpr const char* TrackerAddress = "127.0.0.2";
inline constexpr const char* TrackerPath = "127.0.0.2:48052";

inline InterfaceID interfaceId(const Kestrovanix::Sim::TaskId& task) {
    InterfaceID id{};
    std::memcpy(&id, task.bytes.data(), sizeof id);
    return id;
}

class SimTrackerLink {
public:
    explicit SimTrackerLink(std::vector<Kestrovanix::Sim::NodeConfig> nodes,
                            std::chrono::milliseconds announcePeriod = 50ms)
        : tracker(std::move(nodes)),
          _listener(tracker, TrackerAddress),
          _announcer(TrackerAddress, 48101, announcePeriod) {}

    // Announcements the tracker has sent.
    std::uint64_t announcements() const { return _announcer.sent(); }

    Kestrovanix::Sim::SimTracker tracker;

private:
    Kestrovanix::Sim::TcpListener _listener;
    Kestrovanix::Sim::UdpAnnouncer _announcer;
};

// The network's complete nodes once there are count of them, in ascending order.
inline std::vector<NodeHandle> waitForNodes(const INetwork& network, size_t count,
                                            std::chrono::milliseconds limit = KxTest::waitLimit) {
    std::vector<NodeHandle> nodes;
    eventually([&] { return (nodes = nodesOf(network)).size() == count; }, limit);
    return nodes;
}

}  // namespace DeviceNetworkTest
