/*
 * Finds USB devices in sysfs and describes their interfaces and endpoints from the attribute files
 * there. getDevices() lists the device folders, checkDevices() narrows them by vendor and product,
 * and queryInterfaces() descends from a device to its interface and endpoint folders.
 * getDeviceSysfsPath() goes the other way, from a device node back to its folder. Folder paths
 * must end in a slash, because names are appended to them directly. An attribute that cannot be
 * read gives an empty word or 0 instead of an error.
 */
#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary::LinuxUsbDeviceHelper {
namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

Directory openDirectory(const std::string& path) {
    return Directory(opendir(path.c_str()));
}

// Base 16 from the start of the word, up to the first non-digit; the caller cuts it to width.
std::uint64_t parseHex(const std::string& word) {
    // "81" gives 8 * 16 + 1 = 129. An empty word gives 0, and so does "0x81", since reading stops
    // at the x.
    std::uint64_t value = 0;
    for (const char c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) break;
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::uint64_t readHexAttribute(const std::string& path, const std::string& attribute) {
    return parseHex(readSysfsAttribute(path, attribute));
}

// Entries of sysfs carry their type; other file systems may answer "unknown".
bool isDirectory(const std::string& parent, const dirent& entry) {
    // A symbolic link has its own type, so where types are known it does not count as a directory.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat status {};
    return stat((parent + entry.d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Pads one number through the function made for pairs: "7" becomes "007", and the spare string is
// thrown away.
std::string zeroFilled(const std::string& devicePath, const std::string& attribute) {
    std::string number = readSysfsAttribute(devicePath, attribute);
    std::string unused;
    normalizeDevBusNum(number, unused);
    return number;
}

}  // namespace

// Throws when the folder cannot be opened, unlike queryInterfaces(), which then returns an empty
// list. The order is that of readdir, which is not sorted.
std::vector<std::string> getDevices(const UsbPaths& paths) {
    const Directory directory = openDirectory(paths.sysfsDevices);
    if (!directory) throwUsbError("getDevices", "Cannot open sysfs");
    std::vector<std::string> devices;
    while (const dirent* entry = readdir(directory.get())) {
        if (checkDeviceName(entry->d_name)) devices.push_back(paths.sysfsDevices + entry->d_name + "/");
    }
    return devices;
}

// Keeps names such as "1-4.2". "1-4:1.0" is dropped for its colon, as it names an interface, and
// "usb1" for its letters, as it names a root hub.
bool checkDeviceName(const std::string& name) {
    return !hasLetter(name) && name != "." && name != ".." && name.find(':') == std::string::npos &&
           name.find("usb") == std::string::npos;
}

bool hasLetter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// Stops at the first white space, which drops the newline that ends a sysfs attribute. A file that
// cannot be opened gives an empty string.
std::string readSysfsAttribute(const std::string& path, const std::string& attribute) {
    std::ifstream file(path + attribute);
    std::string word;
    file >> word;
    return word;
}

// Tests whether the file opens for reading, so one that exists but may not be read counts as
// absent.
bool checkFileExistence(const std::string& filePath) {
    return std::ifstream(filePath).is_open();
}

// Has no failure result: for a device that has gone, the ids are 0 and the serial number is empty.
UsbDeviceInfo getDeviceInfo(const std::string& devicePath) {
    UsbDeviceInfo info;
    info.vid = static_cast<std::uint16_t>(readHexAttribute(devicePath, "idVendor"));
    info.pid = static_cast<std::uint16_t>(readHexAttribute(devicePath, "idProduct"));
    info.serialNumber = readSysfsAttribute(devicePath, "serial");
    return info;
}

// A product id without a vendor id matches nothing: no caller filters by product alone.
bool checkDevice(const std::string& devicePath, std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid) {
    if (!vid) return false;
    if (static_cast<std::uint16_t>(readHexAttribute(devicePath, "idVendor")) != *vid) return false;
    // Without a product id, every product of the vendor matches.
    return !pid || static_cast<std::uint16_t>(readHexAttribute(devicePath, "idProduct")) == *pid;
}

// Keeps the order of the input. Without a vendor id the result is empty, as checkDevice() then
// refuses each path.
std::vector<std::string> checkDevices(const std::vector<std::string>& devicePaths, std::optional<std::uint16_t> vid,
                                      std::optional<std::uint16_t> pid) {
    std::vector<std::string> matching;
    for (const std::string& path : devicePaths) {
        if (checkDevice(path, vid, pid)) matching.push_back(path);
    }
    return matching;
}

// Bus 1 and device 12 give "001/012" below devBusUsb, the three-digit form that the device nodes
// use.
std::string getDeviceNodePath(const std::string& devicePath, const UsbPaths& paths) {
    std::string bus = readSysfsAttribute(devicePath, "busnum");
    std::string device = readSysfsAttribute(devicePath, "devnum");
    normalizeDevBusNum(bus, device);
    return paths.devBusUsb + bus + "/" + device;
}

void normalizeDevBusNum(std::string& first, std::string& second) {
    for (std::string* number : {&first, &second}) {
        // Must come before the padding: 3 - size is unsigned and would wrap for a longer number.
        // An empty string passes and becomes "000".
        if (number->size() > 3) throw std::length_error("bus or device number longer than three digits: " + *number);
        number->insert(0, 3 - number->size(), '0');
    }
}

std::vector<UsbInterface> queryInterfaces(const std::string& devicePath) {
    std::vector<UsbInterface> interfaces;
    const Directory directory = openDirectory(devicePath);
    if (!directory) return interfaces;
    while (const dirent* entry = readdir(directory.get())) {
        // Interface folders begin with the bus number, so this skips the dot entries, plain
        // attribute files and folders such as "ep_00" or "power".
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])) || !isDirectory(devicePath, *entry)) continue;
        const std::string interfacePath = devicePath + entry->d_name + "/";
        // Devices behind a hub are folders beginning with a digit too, but have no interface class.
        if (!checkFileExistence(interfacePath + "bInterfaceClass")) continue;
        UsbInterfaceParameters parameters;
        initInterface(interfacePath, parameters);
        interfaces.emplace_back(parameters);
    }
    return interfaces;
}

// Read as decimal, unlike the ids. The result is 0 when the text is empty or not a number, the
// value USB uses for a device without a configuration.
unsigned int getActiveConfiguration(const std::string& devicePath) {
    const std::string text = readSysfsAttribute(devicePath, "bConfigurationValue");
    unsigned int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "1x" gives 0, not 1.
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

void initInterface(const std::string& interfacePath, UsbInterfaceParameters& parameters) {
    parameters.interfaceClass = static_cast<std::uint8_t>(readHexAttribute(interfacePath, "bInterfaceClass"));
    parameters.interfaceSubClass = static_cast<std::uint8_t>(readHexAttribute(interfacePath, "bInterfaceSubClass"));
    parameters.interfaceNumber = static_cast<std::uint8_t>(readHexAttribute(interfacePath, "bInterfaceNumber"));
    const Directory directory = openDirectory(interfacePath);
    // The class and number read above stay set; the interface then simply has no endpoints.
    if (!directory) return;
    while (const dirent* entry = readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (name.rfind("ep_", 0) != 0 || !isDirectory(interfacePath, *entry)) continue;
        UsbEndpointParameters endpoint;
        initEndpoint(interfacePath + name + "/", endpoint);
        // The top bit of an endpoint address is its direction: 0x81 goes to the in list, 0x02 to
        // the out list.
        auto& list = (endpoint.address & 0x80) != 0 ? parameters.inEndpoints : parameters.outEndpoints;
        list.emplace_back(endpoint);
    }
}

void initEndpoint(const std::string& endpointPath, UsbEndpointParameters& parameters) {
    parameters.address = static_cast<std::uint8_t>(readHexAttribute(endpointPath, "bEndpointAddress"));
    parameters.type = getEndpointTypeValue(readSysfsAttribute(endpointPath, "type"));
    parameters.interval = static_cast<std::uint8_t>(readHexAttribute(endpointPath, "interval"));
    parameters.maxPacketSize = static_cast<std::uint16_t>(readHexAttribute(endpointPath, "wMaxPacketSize"));
}

// The kernel writes "Isoc" for isochronous endpoints.
std::uint8_t getEndpointTypeValue(const std::string& type) {
    if (type == "Control") return kEndpointControl;
    if (type == "Isoc" || type == "Isochronous") return kEndpointIsochronous;
    if (type == "Interrupt") return kEndpointInterrupt;
    // An unknown or empty type also counts as bulk.
    return kEndpointBulk;
}

// With devBusUsb as "/dev/bus/usb/", the node "/dev/bus/usb/001/012" gives bus "001" and device
// "012". A path outside that folder gives an empty string, but an unreadable sysfs makes
// getDevices() throw.
std::string getDeviceSysfsPath(const std::string& nodePath, const UsbPaths& paths) {
    if (nodePath.rfind(paths.devBusUsb, 0) != 0) return {};
    const std::size_t last = nodePath.rfind('/');
    const std::size_t previous = nodePath.rfind('/', last - 1);
    // Requires a bus folder below devBusUsb. For "/dev/bus/usb/001" the slash before the last is
    // at 8, less than 13 - 1 = 12, so it is refused.
    if (previous == std::string::npos || previous < paths.devBusUsb.size() - 1) return {};
    const std::string devNum = nodePath.substr(last + 1, 3);
    const std::string busNum = nodePath.substr(previous + 1, std::min<std::size_t>(last - previous - 1, 3));
    return findDevice(getDevices(paths), devNum, busNum);
}

std::string findDevice(const std::vector<std::string>& devicePaths, const std::string& devNum,
                       const std::string& busNum) {
    for (const std::string& path : devicePaths) {
        // Compares text, so both arguments must already be padded to three digits: "12" never
        // matches "012". A device that vanished since it was listed reads as "000".
        if (zeroFilled(path, "devnum") == devNum && zeroFilled(path, "busnum") == busNum) return path;
    }
    return {};
}

bool findDevice(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::uint32_t getUsbCapabilities(int fd, UsbOps& ops) {
    std::uint32_t capabilities = 0;
    // Zero packet and bulk continuation: what every kernel without the request can do.
    return ops.getCapabilities(fd, capabilities) == 0 ? capabilities : 3;
}

int claimInterfaces(int fd, const std::vector<UsbInterface>& interfaces, UsbOps& ops) {
    int result = 0;
    for (const UsbInterface& interface : interfaces) {
        unsigned int number = interface.getInterfaceNumber();
        result = ops.claimInterface(fd, number);
    }
    return result;
}

int releaseInterfaces(int fd, const std::vector<UsbInterface>& interfaces, UsbOps& ops) {
    int result = 0;
    for (const UsbInterface& interface : interfaces) {
        unsigned int number = interface.getInterfaceNumber();
        result = ops.releaseInterface(fd, number);
    }
    return result;
}

// Any result other than EBADF, including other errors, counts as a valid descriptor.
bool isValidFd(int fd, UsbOps& ops) {
    return ops.checkFd(fd) != EBADF;
}

}  // namespace KestrovanixUsbLibrary::LinuxUsbDeviceHelper
