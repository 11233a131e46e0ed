/*
 * Follows a physical device link from construction to the end of its threads, over the USB rig and
 * over TCP. The link finishes its work in the background, so the tests observe it through log
 * lines and through the process thread count, compared with a baseline taken before any device
 * exists.
 */
#include "LogRecorder.h"
#include "UsbRig.h"

#include <kestrovanix/devicenetwork/network/PhysicalDevice.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Test;
using Kestrovanix::InterfaceContract::ObjectPtr;

namespace {

class PhysicalDeviceTest : public ::testing::Test {
protected:
    // The lines of one link's life, each of which must appear once.
    void expectOneLife() {
        // An exact count catches a teardown step that ran twice as well as one that was skipped.
        for (const char* line :
             {"Start selfDeleting thread", "Called onDeleting", "Rx selfDeleting action", "End selfDeleting thread"}) {
            EXPECT_EQ(log.count(line), 1u) << line;
        }
    }
    bool waitForLine(const std::string& line) {
        return KxTest::eventually([&] { return log.count(line) > 0; });
    }

    LogRecorder log;
    ObjectPtr<DeviceBox> box = DeviceBox::create([](const DeviceBox::DevicePtr&) { return true; });
    const KeepingNodes::Clock clock = &std::chrono::steady_clock::now;
    UsbRig usb;
    // Initialized last, so threads belonging to the members above are already in the count.
    const size_t baseline = threadCount();
};

TEST_F(PhysicalDeviceTest, UnplugResetsTheLinkOnceAndReleasingFreesIt) {
    auto device = ObjectPtr<UsbPhysicalDevice>::create(box, clock, usb.open());
    EXPECT_EQ(device->getPath(), usb.path());
    // Succeeds only once a read is pending, which shows that the link is running before it is
    // disturbed.
    ASSERT_TRUE(usb.feed(""));
    EXPECT_TRUE(device->isAlive());
    usb.unplug();
    ASSERT_TRUE(waitForLine("End selfDeleting thread"));
    EXPECT_FALSE(device->isAlive());
    device.reset();
    EXPECT_TRUE(waitForThreadCount(baseline));
    expectOneLife();
    EXPECT_EQ(log.count("destroyed PhysicalDevice"), 1u);
}

TEST_F(PhysicalDeviceTest, ReleasingAHealthyLinkResetsItOnce) {
    auto device = ObjectPtr<UsbPhysicalDevice>::create(box, clock, usb.open());
    ASSERT_TRUE(usb.feed(""));
    // Nothing was unplugged: here dropping the reference is what sets off the teardown.
    device.reset();
    EXPECT_TRUE(waitForThreadCount(baseline));
    expectOneLife();
}

TEST_F(PhysicalDeviceTest, AFailedStartLeavesNoThreadBehind) {
    auto opened = usb.open();
    // Three reads are already submitted when this one fails, so a partial start has to be undone.
    usb.ops.fake.failSubmission(3, EIO);  // the fourth of the eight reads
    EXPECT_THROW(ObjectPtr<UsbPhysicalDevice>::create(box, clock, std::move(opened)), std::exception);
    EXPECT_TRUE(waitForThreadCount(baseline));
    EXPECT_EQ(log.count("End selfDeleting thread"), 1u);
}

TEST_F(PhysicalDeviceTest, AnUnreachableAddressRaisesWithNoThreadLeft) {
    EXPECT_THROW(ObjectPtr<TcpPhysicalDevice>::create(box, clock, std::string("127.0.0.3"), uint16_t{47999}),
                 std::runtime_error);
    // Compared at once, without waiting, because this failure must come before any thread is
    // started, as the next check confirms.
    EXPECT_EQ(threadCount(), baseline);
    EXPECT_EQ(log.count("Start selfDeleting thread"), 0u);
}

TEST_F(PhysicalDeviceTest, ADeviceThatDoesNotFitRaisesWithNoThreadLeft) {
    // Address 81 has the IN bit 0x80 set, so this device offers no OUT endpoint.
    UsbRig noOut({"81"});
    EXPECT_THROW(ObjectPtr<UsbPhysicalDevice>::create(box, clock, noOut.open()), std::runtime_error);
    EXPECT_EQ(threadCount(), baseline);
}

}  // namespace
