/*
 * Builds a USB device tree out of plain text files, so code that takes its folders from UsbPaths
 * can run without hardware. The constructor creates both roots, and the add methods describe
 * devices, interfaces and endpoints through write. addDevice creates no node below devBusUsb; a
 * test that needs one must supply it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <kestrovanix/usb/UsbPaths.h>

namespace KestrovanixUsbLibrary::Testing {

// A sysfs-like device tree and a /dev/bus/usb folder in a temporary folder, removed at the end.
class FakeSysfs {
public:
    FakeSysfs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_usb_XXXXXX").string();
        // mkdtemp replaces the X characters in place and creates the folder, so it needs a
        // writable buffer.
        _root = mkdtemp(pattern.data());
        // Both paths end in a slash because names are appended to them directly.
        _paths.sysfsDevices = _root + "/sys/bus/usb/devices/";
        _paths.devBusUsb = _root + "/dev/bus/usb/";
        std::filesystem::create_directories(_paths.sysfsDevices);
        std::filesystem::create_directories(_paths.devBusUsb);
    }
    // A copy would share _root, and the first destructor would delete the tree under the other.
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;
    ~FakeSysfs() { std::filesystem::remove_all(_root); }

    const UsbPaths& paths() const { return _paths; }
    std::string devicePath(const std::string& name) const { return _paths.sysfsDevices + name + "/"; }

    void makeFolder(const std::string& relative) const {
        std::filesystem::create_directories(_paths.sysfsDevices + relative);
    }
    // Writes an attribute below the devices folder, e.g. ("1-1", "idVendor", "1209\n").
    void write(const std::string& folder, const std::string& attribute, const std::string& content) const {
        makeFolder(folder);
        // Opening truncates, so a second write replaces the value; the temporary stream is closed
        // before the method returns.
        std::ofstream(_paths.sysfsDevices + folder + "/" + attribute) << content;
    }

    // A device with the kernel's attribute forms (hexadecimal words followed by a line feed).
    void addDevice(const std::string& name, const std::string& vid, const std::string& pid, int bus, int dev,
                   const std::string& serial = "") const {
        write(name, "idVendor", vid + "\n");
        write(name, "idProduct", pid + "\n");
        write(name, "busnum", std::to_string(bus) + "\n");
        write(name, "devnum", std::to_string(dev) + "\n");
        write(name, "bConfigurationValue", "1\n");
        if (!serial.empty()) write(name, "serial", serial + "\n");
    }
    void addInterface(const std::string& folder, const std::string& cls, const std::string& number) const {
        write(folder, "bInterfaceClass", cls + "\n");
        write(folder, "bInterfaceSubClass", "00\n");
        write(folder, "bInterfaceNumber", number + "\n");
    }
    void addEndpoint(const std::string& interfaceFolder, const std::string& address, const std::string& type,
                     const std::string& maxPacketSize) const {
        // Address 81 gives the folder ep_81. maxPacketSize is hexadecimal text, such as 0040 for
        // 64 bytes.
        const std::string folder = interfaceFolder + "/ep_" + address;
        write(folder, "bEndpointAddress", address + "\n");
        write(folder, "type", type + "\n");
        write(folder, "interval", "0ms\n");
        write(folder, "wMaxPacketSize", maxPacketSize + "\n");
    }

private:
    std::string _root;
    UsbPaths _paths;
};

}  // namespace KestrovanixUsbLibrary::Testing
