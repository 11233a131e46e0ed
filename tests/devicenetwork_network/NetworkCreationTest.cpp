/*
 * Checks how the library accepts or refuses a new network and what an accepted one answers while
 * it has no nodes. Filters go through a fixture helper that returns the network together with the
 * text printed during its creation, so each test can compare the result with the log. A live
 * network claims its USB and IP ranges until its last reference is dropped, so the tests depend on
 * how long each network variable lives. The remaining tests cover a taken announcement port, the
 * threads and descriptors left after release, and calls on unknown node handles.
 */
#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace DeviceNetworkTest;

namespace {

constexpr UsbVendorId Vendor{0x2E1A};
constexpr UsbVendorId OtherVendor{0x1234};

class NetworkCreationTest : public ::testing::Test {
protected:
    // Level 2 lets through the info, error and critical lines that the tests look for.
    void SetUp() override { library.setLogLevel(LogLevel{2}); }
    void TearDown() override { library.setLogLevel(LogLevel{6}); }

    // The network for filter, and what the library printed meanwhile.
    std::pair<INetwork, std::string> create(const IDeviceFilter& filter) {
        // The capture must start before the call, or the creation messages would be missed. A
        // refused overlap does not throw but leaves the network empty, so callers test the first
        // member of the pair.
        StdoutCapture capture;
        INetwork network;
        library.createNetwork(filter, network);
        return {network, capture.finish()};
    }

    ILibrary library = loadLibrary();
};

// An empty filter is reported to the caller as an error code with a message, unlike an overlap,
// which only yields an empty network and a critical log line.
TEST_F(NetworkCreationTest, EmptyFilterIsAnInvalidArgumentWithoutCriticalLog) {
    IDeviceFilter empty;
    library.createFilter(empty);
    StdoutCapture capture;
    INetwork network;
    EXPECT_EQ(callResult([&] { library.createNetwork(empty, network); }),
              std::make_pair(Codes::InvalidArgument, std::string("Can't create network with empty description")));
    const std::string output = capture.finish();
    EXPECT_EQ(occurrences(output, "Empty description passed to createNetwork()"), 1u);
    EXPECT_EQ(occurrences(output, "[critical]"), 0u);
    EXPECT_FALSE(network);
}

struct UsbOverlapCase {
    UsbDeviceFilter existing;
    UsbDeviceFilter requested;
    bool refused;
};

// Two entries overlap when the vendors match and the pids agree in every bit set in both masks. In
// the first case the pids differ by 0x0003 and the common mask is 0xFF00, so nothing differs
// inside it and the request is refused. In the fourth they differ by 0x0300, which lies inside
// 0xFF00, so both networks may exist.
TEST_F(NetworkCreationTest, UsbEntriesOverlapUnderBothMasks) {
    const UsbOverlapCase cases[] = {
        // pids differ only outside the masks
        {{Vendor, 0x0001, 0xFF00}, {Vendor, 0x0002, 0xFFF0}, true},
        {{Vendor, 0x0000, 0xF000}, {Vendor, 0x0ABC, 0xF000}, true},
        {{Vendor, 0x0010, 0x0000}, {Vendor, 0xFFFF, 0xFFFF}, true},
        // a differing bit inside both masks
        {{Vendor, 0x0100, 0xFF00}, {Vendor, 0x0200, 0xFF00}, false},
        {{Vendor, 0x1000, 0xF000}, {Vendor, 0x0000, 0xF000}, false},
        // another vendor never overlaps
        {{Vendor, 0x0000, 0x0000}, {OtherVendor, 0x0000, 0x0000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.existing.pid << "/" << c.existing.pidMask << " vs "
                                        << c.requested.pid << "/" << c.requested.pidMask);
        // The network lives until the end of this pass and holds its claim while the second one is
        // requested. The next case then starts with no claim left over.
        const auto [existing, ignored] = create(usbFilter(library, c.existing));
        ASSERT_TRUE(existing);
        const auto [requested, output] = create(usbFilter(library, c.requested));
        EXPECT_EQ(!requested, c.refused);
        // A refusal prints this phrase twice, once in the error line and once in the critical
        // line, which are checked one by one below.
        EXPECT_EQ(occurrences(output, "in another network instance"), c.refused ? 2u : 0u) << output;
        if (c.refused) {
            EXPECT_EQ(occurrences(output, "[error] Requested usb device description Vid = "), 1u) << output;
            EXPECT_EQ(occurrences(output,
                                  "[critical] Create network failed; Error Requested usb device description overlapped "
                                  "with existing in another network instance"),
                      1u)
                << output;
        } else {
            EXPECT_EQ(occurrences(output, "network created"), 1u) << output;
        }
    }
}

struct IpOverlapCase {
    const char* existingAddress;
    const char* existingMask;
    const char* requestedAddress;
    const char* requestedMask;
    bool refused;
};

TEST_F(NetworkCreationTest, IpEntriesOverlapUnderBothMasks) {
    const IpOverlapCase cases[] = {
        {"192.168.0.0", "255.255.0.0", "192.168.1.0", "255.255.255.0", true},
        {"192.169.0.0", "255.255.0.0", "192.168.1.0", "255.255.255.0", false},
        {"10.0.0.1", "255.255.255.255", "10.0.0.1", "255.255.255.255", true},
        {"10.0.0.1", "255.255.255.255", "10.0.0.2", "255.255.255.255", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.existingAddress << " vs " << c.requestedAddress);
        const auto [existing, ignored] = create(ipFilter(library, c.existingAddress, c.existingMask));
        ASSERT_TRUE(existing);
        const auto [requested, output] = create(ipFilter(library, c.requestedAddress, c.requestedMask));
        EXPECT_EQ(!requested, c.refused);
        if (c.refused) {
            EXPECT_EQ(occurrences(output, "[error] Requested ip device description "), 1u) << output;
            EXPECT_EQ(occurrences(output,
                                  "[critical] Create network failed; Error Requested ip device description "
                                  "overlapped with existing in another network instance"),
                      1u)
                << output;
        }
    }
}

TEST_F(NetworkCreationTest, SidesAreTestedApartAndAReleasedNetworkNoLongerClaims) {
    IDeviceFilter both;
    library.createFilter(both);
    both.addUsbDevice(Constants::AllUsbDevices);
    both.addIpDevice("172.16.0.0", "255.240.0.0");
    auto [first, ignored] = create(both);
    ASSERT_TRUE(first);
    // Another side of the same kind of range: the USB side of one against the IP side of the other.
    EXPECT_TRUE(create(ipFilter(library, "10.1.0.0", "255.255.0.0")).first);
    // The USB side of the first network covers all tracker devices, so even a single exact pid is
    // refused while that network lives.
    EXPECT_FALSE(create(usbFilter(library, {Constants::TrackerVendorId, 0x0123, 0xFFFF})).first);
    // This drops the only reference. The same filter that was refused one line above must now be
    // accepted, which shows that the claim ends with the network.
    first = INetwork();
    EXPECT_TRUE(create(usbFilter(library, {Constants::TrackerVendorId, 0x0123, 0xFFFF})).first);
}

TEST_F(NetworkCreationTest, UsbNetworkWithoutDevicesAnswersEmptyNodeSet) {
    const IDeviceFilter filter = usbFilter(library, Constants::AllUsbDevices);
    const auto [network, output] = create(filter);
    ASSERT_TRUE(network) << output;
    EXPECT_TRUE(nodesOf(network).empty());
    IDeviceFilter back;
    network.getDeviceFilter(back);
    // Compares the raw handles, so the network has to give back the filter it was created with and
    // not an equal copy.
    EXPECT_EQ(back.raw(), filter.raw());
    // Starts at 1 so that the expected 0 can only come from the call.
    uint32_t updateId = 1;
    network.getUpdateId(updateId);
    EXPECT_EQ(updateId, 0u);
}

TEST_F(NetworkCreationTest, NetworkIsReturnedWhenTheAnnouncementPortIsTaken) {
    // Takes UDP port 48101 on all local addresses first, so that the library cannot bind it when
    // the network is created.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(48101);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // Failing to listen for announcements is logged as an error but does not fail the creation:
    // the caller still gets a network.
    const auto [network, output] = create(ipFilter(library, "127.0.0.2", "255.255.255.255"));
    ::close(blocker);
    EXPECT_TRUE(network) << output;
    EXPECT_EQ(occurrences(output, "[error] Cann't start UdpDeviceDiscover. Error "), 1u) << output;
}

TEST_F(NetworkCreationTest, LastReleaseLogsOnceAndEndsEveryThread) {
    // The thread sanitizer starts a thread of its own after a program's first thread: counted
    // from before it, that thread would stay above the count.
    std::thread([] {}).join();
    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();
    IDeviceFilter both;
    library.createFilter(both);
    both.addUsbDevice(Constants::AllUsbDevices);
    both.addIpDevice("127.0.0.2", "255.255.255.255");
    auto [network, ignored] = create(both);
    ASSERT_TRUE(network);
    // A second reference to the same network. Dropping the first must print nothing, and only
    // dropping this one releases the network and logs it.
    INetwork second = network;
    // Shows that the network runs threads of its own. Without this the check at the end would pass
    // even if nothing had been started.
    EXPECT_GT(threadCount(), threads);
    const std::string firstOutput = releaseCapturingOutput(network);
    const std::string lastOutput = releaseCapturingOutput(second);
    EXPECT_EQ(occurrences(firstOutput, "Release network"), 0u);
    EXPECT_EQ(occurrences(lastOutput, "[info] Release network"), 1u);
    EXPECT_TRUE(settlesAt(threads, descriptors))
        << threadCount() << " threads, " << descriptorCount() << " descriptors";
}

// Answers on handles that name no node: empty results and status 2 for polling slots, codes
// for reads.
TEST_F(NetworkCreationTest, UnknownNodesAnswerEmptyOrFail) {
    const auto [network, ignored] = create(usbFilter(library, Constants::AllUsbDevices));
    ASSERT_TRUE(network);
    constexpr NodeHandle unknown = 77;

    NodeStatus status = 0;
    StdoutCapture quiet;
    // Handle 0 and an unknown handle both give status 2, but only the unknown one is logged as an
    // error.
    network.nodeGetStatus(0, status);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(quiet.finish(), "");
    StdoutCapture logged;
    network.nodeGetStatus(unknown, status);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(occurrences(logged.finish(), "[error] GetStatus Node 77 Error map::at"), 1u);

    NodeHandle parent = 5;
    EXPECT_EQ(callResult([&] { network.nodeGetParent(0, parent); }),
              std::make_pair(Codes::Fail, std::string("map::at")));
    float seconds = 0;
    EXPECT_EQ(callResult([&] { network.nodeGetCurrentOutofsyncTime(unknown, seconds); }).first, Codes::Fail);
    LongBool supported = true;
    network.nodeIsTaskSupported(0, InterfaceID::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8"), supported);
    EXPECT_EQ(supported.value, 0u);
    std::string path = "stale";
    network.nodeGetPhysicalPath(unknown, path);
    EXPECT_EQ(path, "");

    std::string text;
    const std::string longKey(33, 'k');
    using Case = std::pair<std::string_view, std::pair<ExceptionCode, std::string>>;
    // Keys are checked before the node is looked up: the three bad keys give InvalidArgument
    // although node 77 does not exist either. Only the well-formed key gets as far as the failed
    // lookup. The string and binary reads must agree in every case.
    for (const auto& [key, expected] : {
             Case{"", {Codes::InvalidArgument, "Empty key is not valid"}},
             Case{std::string_view("a\0b", 3), {Codes::InvalidArgument, "Key should not contains terminated null"}},
             Case{longKey, {Codes::InvalidArgument, "Key length is not valid"}},
             Case{"usr/Camera/Exposure", {Codes::Fail, "map::at"}},
         }) {
        EXPECT_EQ(callResult([&] { network.nodeGetStringProperty(unknown, key, text); }), expected);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(callResult([&] { network.nodeGetBinaryProperty(unknown, key, bytes); }), expected);
    }

    IPropertyCotask cotask;
    // Starting a property task on an unknown node fails with a code, while nodeStartTask2 below
    // returns normally with an empty connection.
    EXPECT_EQ(callResult([&] { network.nodeStartPropertyTask(unknown, cotask); }).first, Codes::Fail);
    EXPECT_FALSE(cotask);
    ISynchronousConnection connection;
    network.nodeStartTask2(unknown, InterfaceID::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8"), connection);
    EXPECT_FALSE(connection);
}

}  // namespace
