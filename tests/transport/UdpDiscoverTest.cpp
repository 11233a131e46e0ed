/*
 * Sends loopback datagrams to a running discovery and checks which senders it reports. The payload
 * decides whether a datagram is an announcement, and the source address is matched against the
 * filters and handed to the callback. Reports are added to a mutex-guarded list; tests wait for
 * the expected number, let the other threads settle so that a surplus report would show, and then
 * compare the whole list.
 */
#include "LogRecorder.h"

#include <kestrovanix/devicenetwork/transport/UdpDeviceDiscover.h>
#include <kestrovanix/sim/Loopback.h>

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace Kestrovanix::DeviceNetwork;
using Kestrovanix::Networking::IPAddress;
using ::testing::ElementsAre;

namespace {

// Datagrams from one loopback address to the port of a discovery. The discoveries listen on
// ports of the system's choice: other processes on the machine may use the announcement port.
class Sender {
public:
    // Binding to the address makes it the source address that the discovery sees. The port is
    // copied, so no reference to the discovery is kept.
    Sender(const std::string& address, const UdpDeviceDiscover& discover)
        : _socket(::socket(AF_INET, SOCK_DGRAM, 0)), _port(discover.port()) {
        const sockaddr_in local = Kestrovanix::Sim::loopbackAddress(address, 0);
        EXPECT_EQ(::bind(_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    }
    void send(const std::string& bytes) {
        const sockaddr_in target = Kestrovanix::Sim::loopbackAddress("127.0.0.1", _port);
        // An empty string goes out as a datagram of length zero, for which a result of 0 is the
        // expected one.
        EXPECT_EQ(::sendto(_socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                           sizeof target),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    Kestrovanix::Sim::Fd _socket;
    uint16_t _port;
};

class UdpDiscoverTest : public ::testing::Test {
protected:
    UdpDeviceDiscover::Callback recorder() {
        return [this](std::string address) {
            std::lock_guard lock(_mutex);
            _found.push_back(std::move(address));
        };
    }
    std::vector<std::string> found() {
        std::lock_guard lock(_mutex);
        return _found;
    }
    // Accepts more than the count, so it cannot detect surplus reports; the tests compare the full
    // list for that.
    bool waitForFound(size_t count) {
        return KxTest::eventually([&] { return found().size() >= count; });
    }
    // The discovery thread has taken in every datagram sent: a wrong report would be in by now.
    static bool settled() { return KxTest::othersSettle(); }
    static IpDeviceRawFilter filter(const char* address, const char* mask) {
        return {IPAddress::Parse(address), IPAddress::Parse(mask)};
    }

    Kestrovanix::DeviceNetwork::Test::LogRecorder log;
    std::mutex _mutex;
    std::vector<std::string> _found;
};

TEST_F(UdpDiscoverTest, OnlyExactAnnouncementsAreReportedAndNothingElseStopsDiscovery) {
    UdpDeviceDiscover discover({filter("127.0.0.0", "255.255.255.0")}, recorder(), 0);
    Sender tracker("127.0.0.2", discover);
    tracker.send("Interface=Kdn");
    // Shows that the discovery reports a good announcement before the bad ones are tried.
    ASSERT_TRUE(waitForFound(1));
    // In turn: a trailing newline, the 13 characters plus the terminating zero byte, nothing at
    // all, one character short, and a different case.
    for (const std::string& other : {std::string("Interface=Kdn\n"), std::string("Interface=Kdn", 14), std::string(),
                                     std::string("Interface=Kd"), std::string("interface=kdn")}) {
        tracker.send(other);
    }
    // Sent last from the same socket, so its report shows that the discovery survived the
    // datagrams before it.
    tracker.send("Interface=Kdn");
    ASSERT_TRUE(waitForFound(2));
    ASSERT_TRUE(settled());
    // The repeated address also shows that a sender is reported again for each announcement.
    EXPECT_THAT(found(), ElementsAre("127.0.0.2", "127.0.0.2"));
    EXPECT_EQ(log.count("UdpDeviceDiscover Error"), 0u);
}

TEST_F(UdpDiscoverTest, FirstMatchingFilterCallsOnceAndOthersAreNotAsked) {
    UdpDeviceDiscover discover(
        {filter("127.0.0.9", "255.255.255.255"), filter("127.0.0.2", "255.255.255.255"), filter("0.0.0.0", "0.0.0.0")},
        recorder(), 0);
    // Temporary senders suffice: once sendto returns, the datagram no longer depends on its
    // socket.
    Sender("127.0.0.2", discover).send("Interface=Kdn");
    Sender("127.0.0.3", discover).send("Interface=Kdn");
    ASSERT_TRUE(waitForFound(2));
    ASSERT_TRUE(settled());
    EXPECT_THAT(found(), ElementsAre("127.0.0.2", "127.0.0.3"));
}

TEST_F(UdpDiscoverTest, SendersOutsideEveryFilterAreIgnored) {
    UdpDeviceDiscover discover({filter("127.0.0.4", "255.255.255.255")}, recorder(), 0);
    // The outsider sends first, so the accepted sender's report is not awaited until both
    // datagrams are out.
    Sender("127.0.0.2", discover).send("Interface=Kdn");
    Sender("127.0.0.4", discover).send("Interface=Kdn");
    ASSERT_TRUE(waitForFound(1));
    ASSERT_TRUE(settled());
    EXPECT_THAT(found(), ElementsAre("127.0.0.4"));
}

TEST_F(UdpDiscoverTest, EmptyCallbackIsRefused) {
    EXPECT_EQ(KxTest::thrownText<std::runtime_error>([] { UdpDeviceDiscover({}, {}); }),
              "Empty callback is not supported");
}

}  // namespace
