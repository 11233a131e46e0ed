#pragma once
// The USB manager over a fake sysfs tree: it lists the tree, or fails with a text of the test's,
// and hotplug reports come from the test instead of the kernel.

#include <kestrovanix/usb/LinuxUsbManager.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

class TestUsbManager final : public KestrovanixUsbLibrary::LinuxUsbManager {
public:
    explicit TestUsbManager(const KestrovanixUsbLibrary::UsbPaths& paths) : LinuxUsbManager(paths) {}
    std::vector<std::string> getDeviceList(std::optional<std::uint16_t> vid,
                                           std::optional<std::uint16_t> pid) override {
        if (failure) throw std::runtime_error(*failure);
        return LinuxUsbManager::getDeviceList(vid, pid);
    }
    void startEventsListening() override {}
    void stopEventsListening() override {}
    // A hotplug report: the observers are called on this thread, with the manager's mutex held.
    void hotplug() { notifyObservers(); }

    std::optional<std::string> failure;
};

}  // namespace Kestrovanix::DeviceNetwork::Test
