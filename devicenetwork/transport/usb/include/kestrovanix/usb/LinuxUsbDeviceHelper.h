#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kestrovanix/usb/UsbDeviceInfo.h>
#include <kestrovanix/usb/UsbInterface.h>
#include <kestrovanix/usb/UsbOps.h>
#include <kestrovanix/usb/UsbPaths.h>

// Enumeration through sysfs and the usbfs helpers of an opened device. A device is known by its
// device path: the sysfs devices folder + the device's directory name + "/". Stateless; safe
// from any thread.
namespace KestrovanixUsbLibrary::LinuxUsbDeviceHelper {

std::vector<std::string> getDevices(const UsbPaths& paths = {});
bool checkDeviceName(const std::string& name);
bool hasLetter(const std::string& text);
std::string readSysfsAttribute(const std::string& path, const std::string& attribute);
bool checkFileExistence(const std::string& filePath);
UsbDeviceInfo getDeviceInfo(const std::string& devicePath);
bool checkDevice(const std::string& devicePath, std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid);
std::vector<std::string> checkDevices(const std::vector<std::string>& devicePaths, std::optional<std::uint16_t> vid,
                                      std::optional<std::uint16_t> pid);
std::string getDeviceNodePath(const std::string& devicePath, const UsbPaths& paths = {});
// Fills both texts with leading zeros to three characters; std::length_error when one is longer.
void normalizeDevBusNum(std::string& first, std::string& second);
std::vector<UsbInterface> queryInterfaces(const std::string& devicePath);
// The value of the device's active configuration (decimal bConfigurationValue); 0 when it has none.
unsigned int getActiveConfiguration(const std::string& devicePath);
void initInterface(const std::string& interfacePath, UsbInterfaceParameters& parameters);
void initEndpoint(const std::string& endpointPath, UsbEndpointParameters& parameters);
std::uint8_t getEndpointTypeValue(const std::string& type);
std::string getDeviceSysfsPath(const std::string& nodePath, const UsbPaths& paths = {});
std::string findDevice(const std::vector<std::string>& devicePaths, const std::string& devNum,
                       const std::string& busNum);
bool findDevice(const std::vector<std::string>& texts, const std::string& text);

// usbfs helpers of an opened device.
std::uint32_t getUsbCapabilities(int fd, UsbOps& ops = UsbOps::system());
int claimInterfaces(int fd, const std::vector<UsbInterface>& interfaces, UsbOps& ops = UsbOps::system());
int releaseInterfaces(int fd, const std::vector<UsbInterface>& interfaces, UsbOps& ops = UsbOps::system());
bool isValidFd(int fd, UsbOps& ops = UsbOps::system());

}  // namespace KestrovanixUsbLibrary::LinuxUsbDeviceHelper
