#pragma once
// What the network tests share: the library bound by path, waiting for a condition, counting
// the process's threads and descriptors, and a sniffer that counts links.

#include "../devicenetwork/DeviceNetworkLibrary.h"
#include "../devicenetwork/StdoutCapture.h"

#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace DeviceNetworkTest {

using namespace std::chrono_literals;

using KxTest::eventually;

// Entries of /proc/self/task and /proc/self/fd.
size_t threadCount();
size_t descriptorCount();
// Both come back to the given counts (threads of a released link end on their own).
bool settlesAt(size_t threads, size_t descriptors, std::chrono::milliseconds limit = KxTest::waitLimit);

// Drops this reference to the network; what the library printed meanwhile.
std::string releaseCapturingOutput(INetwork& network);

// Number of times text occurs in output.
size_t occurrences(const std::string& output, const std::string& text);

IDeviceFilter ipFilter(const ILibrary& library, const char* address, const char* mask);
IDeviceFilter usbFilter(const ILibrary& library, const UsbDeviceFilter& entry);

std::vector<NodeHandle> nodesOf(const INetwork& network);

// Counts the links that transmitters open and close.
class LinkCounter : public Implements<LinkCounter, InterfacedObject, Sniffer::ISniffer> {
public:
    void onConnect(std::string_view, uint32_t) { ++connects; }
    void onDisconnect(uint32_t) { ++disconnects; }
    void onReceive(uint32_t, std::span<const uint8_t>) {}
    void onTransmit(uint32_t, std::span<const uint8_t>) {}

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

}  // namespace DeviceNetworkTest
