/*
 * Searches the kernel's device tree for the "/dev/" name of a USB device's serial port. findUsbTty
 * lets the caller's test pick the device folders, and findTtyBelow walks each one picked. Listing
 * uses the error_code overloads, so a device unplugged during a walk ends it without an exception.
 */
#include "encoders/UsbSysfs.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>

namespace Kestrovanix::LensEncoderWrapper::Common {

namespace fs = std::filesystem;

namespace {

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool isSerialPortName(const std::string& name) {
    return name.starts_with("ttyACM") || name.starts_with("ttyUSB");
}

std::optional<std::string> firstEntryOf(const fs::path& ttyFolder) {
    std::error_code error;
    for (fs::directory_iterator it(ttyFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty()) return "/dev/" + name;
    }
    return std::nullopt;
}

// A parent is visited before its children, so tty/ttyACM0 is found at "tty" through firstEntryOf,
// and ttyUSB0/tty/ttyUSB0 by its own name at the top. With directory_options::none linked folders
// are not entered, which keeps the walk inside this device.
std::optional<std::string> findTtyBelow(const fs::path& deviceFolder) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(deviceFolder, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isSerialPortName(name)) return "/dev/" + name;
        if (name == "tty" && isDirectory(it->path())) {
            if (auto port = firstEntryOf(it->path())) return port;
        }
    }
    return std::nullopt;
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<std::string> readTextFile(const fs::path& path) {
    std::ifstream file(path);
    if (!file.is_open()) return std::nullopt;
    std::string line;
    std::getline(file, line);
    const auto first = std::find_if_not(line.begin(), line.end(), isBlank);
    const auto last = std::find_if_not(line.rbegin(), line.rend(), isBlank).base();
    // For " 0483 " first is 1 and last is 5, giving "0483". In a blank line first is the end and
    // last the beginning, so the test keeps a reversed range from the constructor.
    return first < last ? std::string(first, last) : std::string();
}

std::string usbIdText(std::uint16_t id) {
    return fmt::format("{:04x}", id);
}

std::optional<std::string> findUsbTty(const fs::path& sysfsRoot, const std::function<bool(const fs::path&)>& isDevice) {
    std::error_code error;
    for (fs::directory_iterator it(sysfsRoot, error), end; !error && it != end; it.increment(error)) {
        if (!isDirectory(it->path()) || !isDevice(it->path())) continue;
        if (auto port = findTtyBelow(it->path())) return port;
    }
    return std::nullopt;
}

}  // namespace Kestrovanix::LensEncoderWrapper::Common
