/*
 * Implements the helpers of the network tests: counts of the process's threads and descriptors
 * read from /proc, captured release output, and short ways to build filters and list nodes. Tests
 * take the counts before creating a network and hand them to the settling check after its release.
 */
#include "NetworkTestSupport.h"

#include <filesystem>
#include <thread>

namespace DeviceNetworkTest {

namespace {
size_t entries(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}
}  // namespace

size_t threadCount() {
    return entries("/proc/self/task");
}
// Listing the folder opens a descriptor that is counted too. It is there in every call, so
// comparing two counts still works.
size_t descriptorCount() {
    return entries("/proc/self/fd");
}

bool settlesAt(size_t threads, size_t descriptors, std::chrono::milliseconds limit) {
    // Both counts must match in the same poll.
    return eventually([&] { return threadCount() == threads && descriptorCount() == descriptors; }, limit);
}

std::string releaseCapturingOutput(INetwork& network) {
    StdoutCapture capture;
    network = INetwork();
    return capture.finish();
}

size_t occurrences(const std::string& output, const std::string& text) {
    size_t count = 0;
    // Goes on after the end of each match, so matches do not overlap: "aa" occurs once in "aaa".
    // The text must not be empty, or the search would not advance.
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
    return count;
}

IDeviceFilter ipFilter(const ILibrary& library, const char* address, const char* mask) {
    IDeviceFilter filter;
    library.createFilter(filter);
    filter.addIpDevice(address, mask);
    return filter;
}

IDeviceFilter usbFilter(const ILibrary& library, const UsbDeviceFilter& entry) {
    IDeviceFilter filter;
    library.createFilter(filter);
    filter.addUsbDevice(entry);
    return filter;
}

std::vector<NodeHandle> nodesOf(const INetwork& network) {
    std::vector<NodeHandle> nodes;
    network.getNodes(nodes);
    return nodes;
}

}  // namespace DeviceNetworkTest
