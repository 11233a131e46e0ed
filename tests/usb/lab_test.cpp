// Runs inside the USB lab VM (see run_lab.sh) against one tracker gadget named tracker0:
// bulk IN 0x81, bulk OUT 0x01 and 0x02; the device sends a zero-length packet when configured
// and echoes every OUT packet on IN. The tests share one boot and run in order.
#include <kestrovanix/testsupport/Failure.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>
#include <kestrovanix/usb/UsbDevice.h>
#include <kestrovanix/usb/UsbManager.h>

namespace KestrovanixUsbLibrary {
namespace {

namespace Helper = LinuxUsbDeviceHelper;
using ::testing::HasSubstr;

// Both ids come from macros given at build time, and trackers() finds the gadget by them alone.
constexpr std::uint16_t kVid = KX_LAB_VID;
constexpr std::uint16_t kPid = KX_LAB_PID;
const std::string kGadget = "tracker0";

// An unset variable reads like an empty one. The null check has to stay, because a std::string
// must not be built from a null pointer.
std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// The words go through the shell, and a non-zero status fails the test. ASSERT_EQ needs a void
// function and returns from this helper alone, so the calling test runs on after a failed command.
void gadget(const std::string& arguments) {
    std::string command = environment("USBLAB_GADGET");
    command.append(" ").append(arguments);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

using KxTest::eventually;

std::vector<std::string> trackers() {
    return UsbManager::getInstance()->getDeviceList(kVid, kPid);
}

// Looks in the first interface, IN endpoints before OUT, and throws when the address is in neither
// list, so a test stops instead of using a wrong endpoint.
const UsbEndpoint& endpoint(const UsbDevice& device, std::uint8_t address) {
    const UsbInterface& interface = device.getInterfaces().at(0);
    for (const auto* list : {&interface.getInEndpoints(), &interface.getOutEndpoints()}) {
        for (const UsbEndpoint& candidate : *list) {
            if (candidate.getAddress() == address) return candidate;
        }
    }
    throw std::out_of_range("no endpoint " + std::to_string(address));
}

// The count is atomic so that a notification may arrive on another thread while a test polls it.
class CountingObserver : public IUsbObserver {
public:
    void onDeviceChanged() override { ++calls; }
    std::atomic<int> calls{0};
};

class UsbLab : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so outside the lab no test runs a
        // gadget command or opens a device.
        if (environment("USBLAB_RUN").empty()) GTEST_SKIP() << "runs only inside the USB lab (see run_lab.sh)";
    }

    // The device's path now; waits for the gadget to be configured first.
    static std::string trackerPath() {
        // This expectation is not fatal: after a timeout the helper still returns, with an empty
        // path if the list is empty.
        EXPECT_TRUE(eventually([] { return trackers().size() == 1; }));
        const auto paths = trackers();
        return paths.empty() ? "" : paths[0];
    }
};

TEST_F(UsbLab, EnumeratesTheGadget) {
    const std::string sysfs = environment("USBLAB_" + kGadget + "_SYSFS");
    // Takes the last path component, so a value ending in /1-1 gives 1-1. Without a slash, npos +
    // 1 wraps to 0 and the whole string is kept.
    const std::string name = sysfs.substr(sysfs.rfind('/') + 1);
    const std::string path = trackerPath();
    EXPECT_EQ(path, "/sys/bus/usb/devices/" + name + "/");
    // Flipping the lowest bit gives a product id that surely differs, so a match on the vendor
    // alone would show up here.
    EXPECT_TRUE(UsbManager::getInstance()->getDeviceList(kVid, kPid ^ 1).empty());

    const UsbDeviceInfo info = UsbManager::getInstance()->getDeviceInfo(path);
    EXPECT_EQ(info.vid, kVid);
    EXPECT_EQ(info.pid, kPid);
    EXPECT_EQ(info.serialNumber, kGadget);

    const auto interfaces = Helper::queryInterfaces(path);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].getInterfaceClass(), 0xFF);
    ASSERT_EQ(interfaces[0].getInEndpoints().size(), 1u);
    EXPECT_EQ(interfaces[0].getInEndpoints()[0].getAddress(), 0x81);
    EXPECT_EQ(interfaces[0].getInEndpoints()[0].getEndpointType(), kEndpointBulk);
    EXPECT_EQ(interfaces[0].getInEndpoints()[0].getMaxPacketSize(), 512);
    std::vector<int> outs;
    for (const UsbEndpoint& out : interfaces[0].getOutEndpoints()) {
        outs.push_back(out.getAddress());
        EXPECT_EQ(out.getEndpointType(), kEndpointBulk);
    }
    EXPECT_THAT(outs, ::testing::UnorderedElementsAre(0x01, 0x02));

    const std::string node = Helper::getDeviceNodePath(path);
    EXPECT_EQ(node, environment("USBLAB_" + kGadget + "_NODE"));
    EXPECT_EQ(Helper::getDeviceSysfsPath(node), path);
}

TEST_F(UsbLab, BulkAndControlRoundTrips) {
    UsbDevice device(trackerPath());
    std::string in(2048, '\0');
    EXPECT_EQ(device.read(endpoint(device, 0x81), in.data(), 512), 0u);  // the stream begins with a ZLP

    for (const std::uint8_t out : {0x01, 0x02}) {
        const std::string ping = "ping on " + std::to_string(out);
        // Each reply comes back on 0x81 whichever OUT endpoint was used. It is shorter than 512
        // bytes, so the read ends with it: "ping on 1" returns 9.
        EXPECT_EQ(device.write(endpoint(device, out), ping.data(), ping.size()), ping.size());
        EXPECT_EQ(device.read(endpoint(device, 0x81), in.data(), 512), ping.size());
        EXPECT_EQ(in.substr(0, ping.size()), ping);
    }

    // 1300 bytes come back packet by packet; one URB collects them up to the short packet.
    std::string large(1300, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    // The read is posted before the write, so a buffer is waiting when the echo starts. 1300 bytes
    // are packets of 512, 512 and 276, and the 276 ends the read although 2048 bytes were offered.
    auto reading = device.readAsync(endpoint(device, 0x81), in.data(), in.size());
    EXPECT_EQ(device.write(endpoint(device, 0x01), large.data(), large.size()), large.size());
    EXPECT_EQ(reading->wait(), large.size());
    EXPECT_EQ(in.substr(0, large.size()), large);

    unsigned char descriptor[18] = {};
    // A standard request to the device: 0x80 means data comes in, 6 asks for a descriptor, and
    // 0x0100 selects type 1, index 0.
    EXPECT_EQ(device.controlTransfer(0x80, 6, descriptor, sizeof descriptor, 0x0100, 0), 18u);
    EXPECT_EQ(descriptor[1], 1);  // device descriptor
    // USB sends 16-bit fields low byte first, so the bytes 0x34 0x12 would read as 0x1234.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, kVid);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, kPid);
    EXPECT_FALSE(device.resetEndpoint(endpoint(device, 0x81)));
    device.close();
    device.close();
}

TEST_F(UsbLab, UnbindAndBindReachObservers) {
    const std::string before = trackerPath();
    CountingObserver observer;
    // The manager is given the address of a local, so unsubscribe has to come before the test
    // ends.
    UsbManager::getInstance()->subscribe(&observer);
    gadget("unbind " + kGadget);
    // Waits for the call and the empty list together, because either could be seen before the
    // other.
    EXPECT_TRUE(eventually([&] { return observer.calls > 0 && trackers().empty(); })) << "no removal seen";
    // The count so far is the baseline: only a further call can prove that the arrival was
    // reported.
    const int afterRemoval = observer.calls;
    gadget("bind " + kGadget + " --wait");
    EXPECT_TRUE(eventually([&] { return observer.calls > afterRemoval && trackers().size() == 1; }))
        << "no arrival seen";
    UsbManager::getInstance()->unsubscribe(&observer);
    EXPECT_FALSE(UsbManager::getInstance()->isListening());
    EXPECT_EQ(trackerPath(), before);  // same port, same folder
}

TEST_F(UsbLab, UnplugFailsPendingReadsAndPlugReachesObservers) {
    UsbDevice device(trackerPath());
    std::vector<std::string> buffers(8, std::string(512, '\0'));
    // Unless this packet is taken first, it would complete the first pending read below with
    // length 0.
    EXPECT_EQ(device.read(endpoint(device, 0x81), buffers[0].data(), 512), 0u);  // ZLP of the new configuration
    std::vector<std::shared_ptr<IAsyncResult>> pending;
    // Nothing is written to the device, so no echo can complete these reads and all eight are
    // still waiting at the unplug.
    for (auto& buffer : buffers) pending.push_back(device.readAsync(endpoint(device, 0x81), buffer.data(), 512));

    CountingObserver observer;
    UsbManager::getInstance()->subscribe(&observer);
    gadget("unplug " + kGadget);
    for (const auto& result : pending) {
        EXPECT_THAT(KxTest::thrownText<std::runtime_error>([&] { result->wait(); }),
                    HasSubstr("\tmessage: Wait response error"))
            << "a pending read completed after unplug";
    }
    // The device object is still open here, so the refusal has to come from the submission itself.
    EXPECT_THAT(KxTest::thrownText<std::runtime_error>(
                    [&] { device.readAsync(endpoint(device, 0x81), buffers[0].data(), 512); }),
                HasSubstr("\tmessage: Cannot submit urb: No such device"))
        << "a read was submitted after unplug";
    EXPECT_TRUE(eventually([&] { return observer.calls > 0 && trackers().empty(); })) << "no removal seen";
    const int afterRemoval = observer.calls;
    gadget("plug " + kGadget + " --wait");
    EXPECT_TRUE(eventually([&] { return observer.calls > afterRemoval && trackers().size() == 1; }))
        << "no arrival seen";
    UsbManager::getInstance()->unsubscribe(&observer);
    device.close();

    // The replugged gadget needs a new device object. Its first read gives the zero-length packet
    // again, as after any configuration.
    UsbDevice again(trackerPath());
    std::string in(512, '\0');
    EXPECT_EQ(again.read(endpoint(again, 0x81), in.data(), 512), 0u);
}

}  // namespace
}  // namespace KestrovanixUsbLibrary
