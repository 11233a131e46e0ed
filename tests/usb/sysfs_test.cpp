/*
 * Checks how USB devices are found and described from sysfs, using a fake folder tree instead of
 * the machine's own. Each test fills the tree, passes its paths to the helper functions and
 * compares folders, ids, node paths, interfaces and endpoints. The fixture starts with a small hub
 * topology that tests extend as they need. The last test removes the tree from view and also goes
 * through the manager, to show that a failed scan can be repeated with success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "FakeSysfs.h"

#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>
#include <kestrovanix/usb/LinuxUsbManager.h>

namespace KestrovanixUsbLibrary {
namespace {

namespace Helper = LinuxUsbDeviceHelper;
using ::testing::ElementsAre;
using Testing::FakeSysfs;
using ::testing::UnorderedElementsAre;

// A root hub, a hub 1-1 with its interface, and a device 1-1.2 behind it.
class SysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Besides a root hub these are interface names, which lie next to the device folders and
        // have to be filtered out.
        for (const char* entry : {"usb1", "usb2", "1-0:1.0", "1-1:1.0", "1-1.2:1.0"}) tree.makeFolder(entry);
        // The numbers 1 and 12 are bus and device, which NodePathAndBack expects to find again as
        // 001/012.
        tree.addDevice("1-1", "1d6b", "0a1f", 1, 12, "AB CD");
        tree.addDevice("1-1.2", "1209", "0001", 1, 4, "TRK1");
        // With a vendor id in place, usb1 can't be left out of the listing merely for lacking the
        // attribute.
        tree.write("usb1", "idVendor", "1d6b\n");
    }

    FakeSysfs tree;
};

TEST_F(SysfsTest, ListsDeviceFoldersOnly) {
    EXPECT_THAT(Helper::getDevices(tree.paths()),
                UnorderedElementsAre(tree.devicePath("1-1"), tree.devicePath("1-1.2")));
}

// The accepted names begin with a digit and hold no colon. The refused ones break one of these: a
// colon marks an interface, and usb1, the dot entries and a1-1 don't start with a digit.
TEST(SysfsNames, DeviceNameRule) {
    struct Case {
        const char* name;
        bool device;
    };
    for (const Case& c : {Case{"1-1", true}, Case{"1-1.4", true}, Case{"2-1.3.1", true}, Case{"usb1", false},
                          Case{"1-1:1.0", false}, Case{".", false}, Case{"..", false}, Case{"a1-1", false}}) {
        EXPECT_EQ(Helper::checkDeviceName(c.name), c.device) << c.name;
    }
}

TEST_F(SysfsTest, ReadsFirstWordOfAttributesAsHexadecimal) {
    const UsbDeviceInfo info = Helper::getDeviceInfo(tree.devicePath("1-1"));
    EXPECT_EQ(info.vid, 0x1D6B);
    EXPECT_EQ(info.pid, 0x0A1F);
    // The serial number was written as "AB CD", and reading stops at the blank.
    EXPECT_EQ(info.serialNumber, "AB");

    tree.write("1-3", "idVendor", "  \t12zz 34\n");  // leading blanks, digits up to the first non-digit
    tree.write("1-3", "bcdDevice", "12345\n");       // cut to the field's width
    // The folder 1-3 has no idProduct and no serial file, which must give 0 and an empty string,
    // not an error. The vendor text "12zz" gives 0x12, since z is no hexadecimal digit.
    const UsbDeviceInfo partial = Helper::getDeviceInfo(tree.devicePath("1-3"));
    EXPECT_EQ(partial.vid, 0x12);
    EXPECT_EQ(partial.pid, 0);  // missing file
    EXPECT_EQ(partial.serialNumber, "");
    // The attribute reader itself returns all five digits as text and drops the line end.
    EXPECT_EQ(Helper::readSysfsAttribute(tree.devicePath("1-3"), "bcdDevice"), "12345");
}

TEST_F(SysfsTest, FiltersByVendorAndProduct) {
    tree.addDevice("1-1.3", "1209", "0002", 1, 5);
    const auto all = Helper::getDevices(tree.paths());
    EXPECT_THAT(Helper::checkDevices(all, 0x1209, std::nullopt),
                UnorderedElementsAre(tree.devicePath("1-1.2"), tree.devicePath("1-1.3")));
    EXPECT_THAT(Helper::checkDevices(all, 0x1209, 0x0002), ElementsAre(tree.devicePath("1-1.3")));
    // The two filters differ when absent: no product means any product, but no vendor matches
    // nothing, even if a product is given.
    EXPECT_TRUE(Helper::checkDevices(all, std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(Helper::checkDevices(all, std::nullopt, 0x0002).empty());
    // Input order is kept.
    const std::vector<std::string> given = {tree.devicePath("1-1.3"), tree.devicePath("1-1"), tree.devicePath("1-1.2")};
    EXPECT_THAT(Helper::checkDevices(given, 0x1209, std::nullopt),
                ElementsAre(tree.devicePath("1-1.3"), tree.devicePath("1-1.2")));
}

TEST_F(SysfsTest, NodePathAndBack) {
    const std::string node = Helper::getDeviceNodePath(tree.devicePath("1-1"), tree.paths());
    // Both numbers are padded to three digits, so bus 1 and device 12 become 001/012. The way back
    // has to find the folder holding these numbers.
    EXPECT_EQ(node, tree.paths().devBusUsb + "001/012");
    EXPECT_EQ(Helper::getDeviceSysfsPath(node, tree.paths()), tree.devicePath("1-1"));
    EXPECT_EQ(Helper::getDeviceSysfsPath(tree.paths().devBusUsb + "001/004", tree.paths()), tree.devicePath("1-1.2"));
    // No match is an empty string, not an error: an unused device number, a node outside the USB
    // folder and the folder itself all end this way.
    EXPECT_EQ(Helper::getDeviceSysfsPath(tree.paths().devBusUsb + "001/099", tree.paths()), "");
    EXPECT_EQ(Helper::getDeviceSysfsPath("/dev/ttyACM0", tree.paths()), "");
    EXPECT_EQ(Helper::getDeviceSysfsPath(tree.paths().devBusUsb, tree.paths()), "");

    UsbPaths kernelNodes;  // the fake tree, the kernel's node folder
    kernelNodes.sysfsDevices = tree.paths().sysfsDevices;
    EXPECT_EQ(Helper::getDeviceNodePath(tree.devicePath("1-1"), kernelNodes), "/dev/bus/usb/001/012");
    EXPECT_EQ(Helper::getDeviceSysfsPath("/dev/bus/usb/001/012", kernelNodes), tree.devicePath("1-1"));

    // A folder without bus and device numbers still yields a well-formed path, with zeros in both
    // places.
    tree.makeFolder("1-4");
    EXPECT_EQ(Helper::getDeviceNodePath(tree.devicePath("1-4"), tree.paths()), tree.paths().devBusUsb + "000/000");
    EXPECT_EQ(Helper::getDeviceNodePath("/sys/bus/usb/devices/1-1/"), "/dev/bus/usb/000/000");

    // Four digits can't be padded to three, so the bus number is refused instead of being cut.
    std::string bus = "1234";
    std::string device = "5";
    EXPECT_THROW(Helper::normalizeDevBusNum(bus, device), std::length_error);
}

TEST_F(SysfsTest, InterfacesAndEndpoints) {
    // The attribute texts are hexadecimal: class ff is 0xFF, packet size 0040 is 64 and 0200 is
    // 512. Bit 7 of the address makes an endpoint IN, so 81 and 83 go to the IN list and 02 to the
    // OUT list.
    tree.addInterface("1-1.2/1-1.2:1.0", "ff", "00");
    tree.addEndpoint("1-1.2/1-1.2:1.0", "81", "Bulk", "0040");
    tree.addEndpoint("1-1.2/1-1.2:1.0", "02", "Bulk", "0200");
    tree.addInterface("1-1.2/1-1.2:1.1", "03", "01");
    tree.addEndpoint("1-1.2/1-1.2:1.1", "83", "Interrupt", "0008");
    // A device behind the hub is a digit folder without an interface class.
    tree.addDevice("1-1.2/1-1.2.3", "1209", "0003", 1, 6);

    const auto interfaces = Helper::queryInterfaces(tree.devicePath("1-1.2"));
    ASSERT_EQ(interfaces.size(), 2u);
    // The order of the result is not relied on, so each interface is picked by its number.
    const UsbInterface& vendor = interfaces[0].getInterfaceNumber() == 0 ? interfaces[0] : interfaces[1];
    EXPECT_EQ(vendor.getInterfaceClass(), 0xFF);
    ASSERT_EQ(vendor.getInEndpoints().size(), 1u);
    EXPECT_EQ(vendor.getInEndpoints()[0].getAddress(), 0x81);
    EXPECT_EQ(vendor.getInEndpoints()[0].getEndpointType(), kEndpointBulk);
    EXPECT_EQ(vendor.getInEndpoints()[0].getMaxPacketSize(), 64);
    ASSERT_EQ(vendor.getOutEndpoints().size(), 1u);
    EXPECT_EQ(vendor.getOutEndpoints()[0].getAddress(), 0x02);
    EXPECT_EQ(vendor.getOutEndpoints()[0].getEndpointType(), kEndpointBulk);
    EXPECT_EQ(vendor.getOutEndpoints()[0].getMaxPacketSize(), 512);
    const UsbInterface& hid = interfaces[0].getInterfaceNumber() == 1 ? interfaces[0] : interfaces[1];
    EXPECT_EQ(hid.getInterfaceClass(), 0x03);
    ASSERT_EQ(hid.getInEndpoints().size(), 1u);
    EXPECT_EQ(hid.getInEndpoints()[0].getEndpointType(), kEndpointInterrupt);

    // A device folder that doesn't exist gives an empty list, unlike a missing device root, which
    // raises an error.
    EXPECT_TRUE(Helper::queryInterfaces(tree.devicePath("9-9")).empty());
}

TEST(SysfsTypes, EndpointTypeWords) {
    EXPECT_EQ(Helper::getEndpointTypeValue("Control"), kEndpointControl);
    EXPECT_EQ(Helper::getEndpointTypeValue("Isoc"), kEndpointIsochronous);  // the kernel's word
    EXPECT_EQ(Helper::getEndpointTypeValue("Isochronous"), kEndpointIsochronous);
    EXPECT_EQ(Helper::getEndpointTypeValue("Interrupt"), kEndpointInterrupt);
    EXPECT_EQ(Helper::getEndpointTypeValue("Bulk"), kEndpointBulk);
    // A missing type attribute reads as an empty word, and that falls back to bulk.
    EXPECT_EQ(Helper::getEndpointTypeValue(""), kEndpointBulk);
}

TEST(SysfsMissing, MissingTreeRaisesTheLibraryErrorAndAScanSurvivesIt) {
    FakeSysfs tree;
    UsbPaths missing = tree.paths();
    missing.sysfsDevices += "absent/";
    try {
        Helper::getDevices(missing);
        // Reached only if the call above did not throw, so the test can't pass without an error.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_THAT(text, ::testing::StartsWith("Exception:\n\tfile: "));
        EXPECT_THAT(
            text, ::testing::MatchesRegex("Exception:\n\tfile: [^\n]*LinuxUsbDeviceHelper.cpp\n\tfunction: getDevices\n"
                                          "\tline: [0-9]+\n\tmessage: Cannot open sysfs"));
    }
    // Going from node to folder needs a scan of the same tree, so it fails in the same way.
    EXPECT_THROW(Helper::getDeviceSysfsPath(missing.devBusUsb + "001/001", missing), std::runtime_error);

    // Building the manager on a missing tree succeeds; the error belongs to the scan. Once the
    // folder exists the same manager lists the device, so the failure has left nothing behind in
    // it.
    LinuxUsbManager manager(missing);
    EXPECT_THROW(manager.getDeviceList(0x1209, std::nullopt), std::runtime_error);
    std::filesystem::create_directories(missing.sysfsDevices);
    // The name is relative to the tree's device folder, so this lands in the folder that was
    // missing above.
    tree.addDevice("absent/1-1", "1209", "0001", 1, 2);
    EXPECT_THAT(manager.getDeviceList(0x1209, std::nullopt), ElementsAre(missing.sysfsDevices + "1-1/"));
    EXPECT_TRUE(manager.getDeviceList(std::nullopt, std::nullopt).empty());
    EXPECT_EQ(manager.getDeviceInfo(missing.sysfsDevices + "1-1/").vid, 0x1209);
}

}  // namespace
}  // namespace KestrovanixUsbLibrary
