#pragma once
// A tree laid out like "/sys/bus/usb/devices" in a temporary folder, removed at the end: the
// device folders stand apart and the root lists symbolic links to them, as the kernel does it.

#include <sys/fsuid.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace Kestrovanix::LensEncoderWrapper::Testing {

class FakeUsbSysfs {
public:
    FakeUsbSysfs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_encoders_XXXXXX").string();
        _base = mkdtemp(pattern.data());
        // Readable by everyone, so that asUnprivileged can walk it.
        std::filesystem::permissions(_base, std::filesystem::perms(0755));
        _root = _base / "bus/usb/devices";
        std::filesystem::create_directories(_root);
        std::filesystem::create_directories(_base / "devices");
    }
    FakeUsbSysfs(const FakeUsbSysfs&) = delete;
    FakeUsbSysfs& operator=(const FakeUsbSysfs&) = delete;
    ~FakeUsbSysfs() {
        std::error_code ignored;
        std::filesystem::remove_all(_base, ignored);
    }

    // Stands for "/sys/bus/usb/devices".
    const std::filesystem::path& root() const { return _root; }

    // A device folder whose attribute files hold the given texts followed by a line feed; no
    // "serial" file without a serial.
    void addDevice(const std::string& name, const std::string& idVendor, const std::string& idProduct,
                   const std::optional<std::string>& serial = std::nullopt) const {
        std::filesystem::create_directories(devicePath(name));
        std::filesystem::create_directory_symlink("../../../devices/" + name, _root / name);
        addFile(name, "idVendor", idVendor + "\n");
        addFile(name, "idProduct", idProduct + "\n");
        if (serial) addFile(name, "serial", *serial + "\n");
    }
    // A file below a device folder, e.g. ("1-1", "1-1:1.0/ttyUSB0").
    void addFile(const std::string& device, const std::string& relative, const std::string& content = "") const {
        const auto path = devicePath(device) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    void addFolder(const std::string& device, const std::string& relative) const {
        std::filesystem::create_directories(devicePath(device) / relative);
    }
    // Takes every permission from an entry below a device folder (see asUnprivileged).
    void makeUnreadable(const std::string& device, const std::string& relative) const {
        std::filesystem::permissions(devicePath(device) / relative, std::filesystem::perms::none);
    }

private:
    std::filesystem::path devicePath(const std::string& name) const { return _base / "devices" / name; }

    std::filesystem::path _base;
    std::filesystem::path _root;
};

// Runs the call with the file permission checks of an ordinary user on the calling thread, even
// when the tests run as root (whose checks would let it read anything).
inline void asUnprivileged(const std::function<void()>& call) {
    constexpr uid_t nobody = 65534;
    if (geteuid() != 0) return call();
    struct Restore {
        ~Restore() { setfsuid(0); }
    } restore;
    setfsuid(nobody);
    call();
}

}  // namespace Kestrovanix::LensEncoderWrapper::Testing
