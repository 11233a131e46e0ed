#pragma once
// Finding the serial port of a USB device through the kernel's device folders. The root folder
// is a parameter so that tests can hand in a tree of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrovanix::LensEncoderWrapper::Common {

inline constexpr std::string_view usbSysfsRoot = "/sys/bus/usb/devices";

// The first line of a small text file (a sysfs attribute) without white space at either end;
// no value when the file cannot be opened.
std::optional<std::string> readTextFile(const std::filesystem::path& path);

// A USB id in the form of the sysfs attribute files: four lowercase hexadecimal digits.
std::string usbIdText(std::uint16_t id);

// The "/dev/" path of the first serial port (a "ttyACM" or "ttyUSB" entry, or the child of a "tty"
// folder) below a device folder of the root that isDevice accepts; folders are tried in the
// order the file system lists them until one has a port. An error while listing the root gives
// no value; an error inside one device's tree ends only that device's walk.
std::optional<std::string> findUsbTty(const std::filesystem::path& sysfsRoot,
                                      const std::function<bool(const std::filesystem::path&)>& isDevice);

}  // namespace Kestrovanix::LensEncoderWrapper::Common
