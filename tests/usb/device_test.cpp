/*
 * Runs UsbDevice against a made-up sysfs tree and an in-memory usbfs. The fixture describes one
 * device and registers its node; a test then opens it, starts transfers, completes their URBs by
 * hand and compares results, buffers and the recorded calls. Asynchronous transfers can be
 * completed from the test's own thread, while blocking reads and writes need a second thread to
 * play the device. Failures are compared as text, including the function and message lines of the
 * exception. The last test leaves the fake out and uses the system's own calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "FakeSysfs.h"
#include "FakeUsbOps.h"

#include <kestrovanix/usb/UsbDevice.h>

namespace KestrovanixUsbLibrary {
namespace {

using ::testing::ElementsAre;
using Testing::FakeSysfs;
using Testing::FakeUsbOps;
using ::testing::HasSubstr;

// Returns the exception's text, or "no error" when the call returns normally. Other exception
// types, such as the out_of_range thrown by endpoint, pass through and fail the test.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// A tracker-like device: one vendor interface with bulk IN 0x81, bulk OUT 0x01, interrupt
// IN 0x83 and interrupt OUT 0x03.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Bus 1 and device 12 must agree with the node name 001/012 registered below, or opening
        // the device finds no node.
        tree.addDevice("1-1", "1209", "0001", 1, 12, "TRK7");
        tree.addInterface("1-1/1-1:1.0", "ff", "00");
        tree.addEndpoint("1-1/1-1:1.0", "81", "Bulk", "0200");
        tree.addEndpoint("1-1/1-1:1.0", "01", "Bulk", "0200");
        tree.addEndpoint("1-1/1-1:1.0", "83", "Interrupt", "0008");
        tree.addEndpoint("1-1/1-1:1.0", "03", "Interrupt", "0008");
        ops.addNode(tree.paths().devBusUsb + "001/012");
    }

    std::unique_ptr<UsbDevice> open() { return std::make_unique<UsbDevice>(tree.devicePath("1-1"), tree.paths(), ops); }

    // Searches the first interface only, IN endpoints before OUT. The reference leads into the
    // device's own data, so the device has to outlive its use.
    static const UsbEndpoint& endpoint(const UsbDevice& device, std::uint8_t address) {
        const UsbInterface& interface = device.getInterfaces().at(0);
        for (const auto* list : {&interface.getInEndpoints(), &interface.getOutEndpoints()}) {
            for (const UsbEndpoint& candidate : *list) {
                if (candidate.getAddress() == address) return candidate;
            }
        }
        throw std::out_of_range("no endpoint");
    }

    FakeSysfs tree;
    FakeUsbOps ops;
};

TEST_F(DeviceTest, OpensClaimsAndDescribesTheDevice) {
    ops.setCapabilities(EINVAL, 0);  // an old kernel: 16 KiB URBs with continuation
    auto device = open();
    EXPECT_EQ(device->getVid(), 0x1209);
    EXPECT_EQ(device->getPid(), 0x0001);
    EXPECT_EQ(device->getSerialNumber(), "TRK7");
    EXPECT_EQ(device->getDevicePath(), tree.devicePath("1-1"));
    EXPECT_EQ(device->getNodePath(), tree.paths().devBusUsb + "001/012");
    ASSERT_EQ(device->getInterfaces().size(), 1u);
    EXPECT_THAT(ops.claimed(), ElementsAre(0u));

    // One byte more than 16 KiB, so the read has to be split into URBs of 16384 and 1 bytes.
    std::vector<unsigned char> buffer(16385);
    auto result = device->readAsync(endpoint(*device, 0x81), buffer.data(), buffer.size());
    const auto submitted = ops.submitted();
    ASSERT_EQ(submitted.size(), 2u);
    // A short first piece must count as an error, since the second would otherwise leave a gap in
    // the buffer. The last piece may be short, so it carries only the flag that ties it to the one
    // before.
    EXPECT_EQ(submitted[0].flags, unsigned{USBDEVFS_URB_SHORT_NOT_OK});
    EXPECT_EQ(submitted[1].flags, unsigned{USBDEVFS_URB_BULK_CONTINUATION});
    ops.complete(submitted[0].urb, 0, std::string(16384, 'a'));
    ops.complete(submitted[1].urb, 0, "b");
    // The result adds up both URBs: 16384 + 1.
    EXPECT_EQ(result->wait(), 16385u);
    EXPECT_EQ(buffer[16384], 'b');

    device->close();
    EXPECT_THAT(ops.released(), ElementsAre(0u));
    // Covers the epoll descriptor as well as the device node.
    EXPECT_TRUE(ops.allClosed());
}

TEST_F(DeviceTest, BulkAndControlRoundTrip) {
    ops.setCapabilities(0, USBDEVFS_CAP_NO_PACKET_SIZE_LIM);
    auto device = open();
    const std::string sent = "hello tracker";
    // write blocks until its URB is reaped, so another thread waits for the URB to appear and
    // completes it. Only one transfer runs at a time, which makes the first pending URB the right
    // one.
    std::thread device_side([&] {
        while (ops.pending().empty()) std::this_thread::yield();
        ops.complete(ops.pending()[0], 0, sent);
    });
    EXPECT_EQ(device->write(endpoint(*device, 0x01), sent.data(), sent.size()), sent.size());
    // Joined before the read starts, so the thread object can be assigned again and no two helpers
    // look at the pending list together.
    device_side.join();

    std::string received(512, '\0');
    device_side = std::thread([&] {
        while (ops.pending().empty()) std::this_thread::yield();
        ops.complete(ops.pending()[0], 0, sent);
    });
    // 13 bytes arrive for a buffer of 512: a short read is a success and returns the bytes
    // received.
    EXPECT_EQ(device->read(endpoint(*device, 0x81), received.data(), received.size()), sent.size());
    device_side.join();
    EXPECT_EQ(received.substr(0, sent.size()), sent);
    // The fake answers EFAULT here, which has to come back as false and not as an exception.
    EXPECT_FALSE(device->resetEndpoint(endpoint(*device, 0x81)));

    unsigned char descriptor[18] = {};
    auto control = device->controlTransferAsync(0x80, 6, descriptor, sizeof descriptor, 0x0100, 0);
    const auto urb = ops.pending().at(0);
    // A control URB's buffer starts with the 8-byte setup packet, so byte n of the data is at 8 +
    // n. The bytes are written by hand because complete would copy to the start of the buffer.
    static_cast<unsigned char*>(urb->buffer)[8 + 8] = 0x09;
    static_cast<unsigned char*>(urb->buffer)[8 + 9] = 0x12;
    // The length counts the data alone, without the 8 setup bytes.
    ops.completeLength(urb, 0, 18);
    EXPECT_EQ(control->wait(), 18u);
    EXPECT_EQ(descriptor[8], 0x09);
    EXPECT_EQ(descriptor[9], 0x12);
}

TEST_F(DeviceTest, RefusesWrongEndpointsBeforeSubmitting) {
    auto device = open();
    char byte = 0;
    struct Case {
        std::function<void()> call;
        const char* function;
        const char* text;
    };
    // The first two cases have a bulk endpoint of the wrong direction, the last two the right
    // direction but an interrupt endpoint, so each check is reached on its own.
    const std::vector<Case> cases = {
        {[&] { device->writeAsync(endpoint(*device, 0x81), &byte, 1); }, "writeAsync", "Cannot write to in endpoint"},
        {[&] { device->readAsync(endpoint(*device, 0x01), &byte, 1); }, "readAsync", "Cannot read from out endpoint"},
        {[&] { device->writeAsync(endpoint(*device, 0x03), &byte, 1); }, "writeAsync",
         "Bulk transfer to non-bulk endpoint"},
        {[&] { device->readAsync(endpoint(*device, 0x83), &byte, 1); }, "readAsync",
         "Bulk reading from non-bulk endpoint"},
    };
    for (const Case& c : cases) {
        const std::string text = errorText(c.call);
        EXPECT_THAT(text, HasSubstr(std::string("\tfunction: ") + c.function + "\n"));
        EXPECT_THAT(text, HasSubstr(std::string("\tmessage: ") + c.text));
    }
    // The checks come before any URB is handed over; even a refused submission would be listed
    // here.
    EXPECT_TRUE(ops.submitted().empty());
}

TEST_F(DeviceTest, UnplugFailsPendingReadsAndLaterSubmissions) {
    auto device = open();
    // Each read has its own buffer, and all of them live until the end of the test, after the
    // device is closed.
    std::vector<std::vector<unsigned char>> buffers(8, std::vector<unsigned char>(512));
    std::vector<std::shared_ptr<IAsyncResult>> results;
    for (auto& buffer : buffers) results.push_back(device->readAsync(endpoint(*device, 0x81), buffer.data(), 512));
    // The fake leaves the eight URBs pending, so the waits below can end only if the device fails
    // the transfers itself when epoll reports the error.
    ops.unplug();
    for (const auto& result : results) {
        EXPECT_THAT(errorText([&] { result->wait(); }), HasSubstr("\tmessage: Wait response error"));
    }
    // The fake would still take the URB: the device itself refuses, as its reap thread has ended.
    const std::string text = errorText([&] { device->readAsync(endpoint(*device, 0x81), buffers[0].data(), 512); });
    EXPECT_THAT(text, HasSubstr("\tfunction: submit\n"));
    EXPECT_THAT(text, HasSubstr("\tmessage: Cannot submit urb: No such device"));
    // Still the eight reads from above: the ninth was refused without a call to submitUrb.
    EXPECT_EQ(ops.submitted().size(), 8u);
    device->close();
    EXPECT_TRUE(ops.allClosed());
}

TEST_F(DeviceTest, CloseFailsPendingTransfersAndIsIdempotent) {
    auto device = open();
    std::vector<unsigned char> buffer(512);
    auto pendingRead = device->readAsync(endpoint(*device, 0x81), buffer.data(), buffer.size());
    unsigned char descriptor[18];
    auto pendingControl = device->controlTransferAsync(0x80, 6, descriptor, sizeof descriptor, 0x0100, 0);
    // A dropped read of two URBs: failed by the reap thread, it must not discard on its way out.
    std::vector<unsigned char> large(32768);
    // The result is dropped at the end of this statement, while its URBs are still pending.
    device->readAsync(endpoint(*device, 0x81), large.data(), large.size());
    while (ops.waits() == 0) std::this_thread::yield();  // close while the reap thread waits
    device->close();
    // The fake notes every attempt to discard, even of a URB that is no longer pending, so an
    // empty list means no attempt was made.
    EXPECT_TRUE(ops.discarded().empty());
    EXPECT_THAT(errorText([&] { pendingRead->wait(); }), HasSubstr("Wait response error"));
    EXPECT_THAT(errorText([&] { pendingControl->wait(); }), HasSubstr("Wait response error"));
    EXPECT_TRUE(ops.allClosed());
    // A wait that began or ended after the epoll descriptor was closed would set this, so close
    // has to end the reap thread's waiting first.
    EXPECT_FALSE(ops.waitedOnClosed());
    // A second close has to be harmless.
    device->close();

    // After close the three calls give the same message, but each under its own function name.
    for (const auto& call : std::vector<std::pair<std::function<void()>, const char*>>{
             {[&] { device->writeAsync(endpoint(*device, 0x01), buffer.data(), 1); }, "writeAsync"},
             {[&] { device->readAsync(endpoint(*device, 0x81), buffer.data(), 1); }, "readAsync"},
             {[&] { device->controlTransferAsync(0x80, 6, descriptor, 18, 0x100, 0); }, "controlTransferAsync"}}) {
        const std::string text = errorText(call.first);
        EXPECT_THAT(text, HasSubstr(std::string("\tfunction: ") + call.second + "\n"));
        EXPECT_THAT(text, HasSubstr("\tmessage: Device polling thread is not valid"));
    }
    device.reset();
    EXPECT_THAT(errorText([&] { pendingRead->wait(); }), HasSubstr("Wait response error"));  // outlives the device
}

TEST_F(DeviceTest, ResultDestroyedEarlyGetsNoCallback) {
    auto device = open();
    auto buffer = std::make_unique<std::vector<unsigned char>>(512);
    auto result = device->readAsync(endpoint(*device, 0x81), buffer->data(), buffer->size());
    const auto urb = ops.pending().at(0);
    // Dropped while the URB is pending, so the completion below arrives when nobody holds the
    // result any more.
    result.reset();
    ops.completeLength(urb, 0, 0);
    // The transfer leaves the registry once reaped; a second read still works.
    std::vector<unsigned char> other(512);
    auto next = device->readAsync(endpoint(*device, 0x81), other.data(), other.size());
    // The first URB left the pending list when it was completed, so position 0 is now the second
    // read's.
    ops.complete(ops.pending().at(0), 0, "x");
    EXPECT_EQ(next->wait(), 1u);
    EXPECT_EQ(other[0], 'x');
    // Both transfers are finished: none of them discards URBs on its way out.
    device->close();
    EXPECT_TRUE(ops.discarded().empty());
}

TEST_F(DeviceTest, FailedSubmissionPassesTheErrorOn) {
    auto device = open();
    // Index 0 means the next submission from here on, whatever was submitted during opening.
    ops.failSubmission(0, ENOENT);
    std::vector<unsigned char> buffer(512);
    EXPECT_THAT(errorText([&] { device->readAsync(endpoint(*device, 0x81), buffer.data(), 512); }),
                HasSubstr("\tmessage: Cannot submit urb: No such file or directory"));
    device->close();
    // The refused URB is never reaped, and close must not wait for it.
    EXPECT_TRUE(ops.allClosed());
}

// The kernel refuses a configuration while any interface is claimed, this device's own too: the
// interfaces are given up for the request and claimed again whatever its outcome.
TEST_F(DeviceTest, ConfigurationIsSetAgainBetweenReleaseAndClaim) {
    struct Case {
        const char* name;
        const char* activeConfiguration;  // the sysfs attribute
        int refusal;                      // of the request; 0 for none
        std::vector<unsigned int> configured;
        const char* error;  // "" for none
    };
    const Case cases[] = {
        {"configured", "1\n", 0, {1}, ""},
        {"second configuration", "2\n", 0, {2}, ""},
        {"refused by the device", "1\n", EPROTO, {}, "\tmessage: Cannot set configuration: Protocol error"},
        {"not configured", "\n", 0, {}, "\tmessage: Cannot set configuration: No data available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own fake, as the recorded calls would otherwise add up. The sysfs tree
        // is shared, so its attribute is written anew for each case.
        FakeUsbOps caseOps;
        caseOps.addNode(tree.paths().devBusUsb + "001/012");
        caseOps.failConfiguration(c.refusal);
        tree.write("1-1", "bConfigurationValue", c.activeConfiguration);
        UsbDevice device(tree.devicePath("1-1"), tree.paths(), caseOps);
        const std::string error = errorText([&] { device.resetConfiguration(); });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "no error");
        } else {
            EXPECT_THAT(error, HasSubstr("\tfunction: resetConfiguration\n"));
            EXPECT_THAT(error, HasSubstr(c.error));
        }
        // Stays empty in both failing cases: the fake does not record a request it fails, and
        // without an active configuration there is no value to set.
        EXPECT_EQ(caseOps.configurations(), c.configured);
        // Checked before close, which gives the interface up once more. So far there is one
        // release for the request, and two claims: one from opening and one from after the
        // request.
        EXPECT_THAT(caseOps.released(), ElementsAre(0u));
        EXPECT_THAT(caseOps.claimed(), ElementsAre(0u, 0u));
        device.close();
    }
}

TEST_F(DeviceTest, MovedDeviceKeepsItsImplementation) {
    UsbDevice device(tree.devicePath("1-1"), tree.paths(), ops);
    UsbDevice moved(std::move(device));
    EXPECT_EQ(moved.getVid(), 0x1209);
    EXPECT_EQ(moved.getDevicePath(), tree.devicePath("1-1"));
    // The moved-from device has an empty path, and a call that needs the implementation throws
    // instead of using a null pointer.
    EXPECT_EQ(device.getDevicePath(), "");  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(device.getVid(), std::runtime_error);
}

// With the kernel's own calls: a missing node and a node that epoll refuses.
TEST_F(DeviceTest, OpenErrorsOfTheRealBackend) {
    // Without ops the device uses the system's calls. The fixture told only the fake about the
    // node, so no such file exists yet.
    std::string text = errorText([&] { UsbDevice(tree.devicePath("1-1"), tree.paths()); });
    EXPECT_THAT(text, HasSubstr("\tfunction: LinuxUsbDeviceImpl\n"));
    EXPECT_THAT(text, HasSubstr("\tmessage:  Open device error: No such file or directory"));

    std::filesystem::create_directories(tree.paths().devBusUsb + "001");
    // A regular file can be opened, but epoll refuses to watch it with EPERM, so construction gets
    // one step further before it fails.
    std::ofstream(tree.paths().devBusUsb + "001/012") << "not a device";
    text = errorText([&] { UsbDevice(tree.devicePath("1-1"), tree.paths()); });
    EXPECT_THAT(text,
                HasSubstr("\tmessage: Usb device initialisation - registering epoll error: Operation not permitted"));
}

}  // namespace
}  // namespace KestrovanixUsbLibrary
