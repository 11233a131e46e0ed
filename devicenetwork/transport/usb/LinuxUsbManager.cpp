#include "kestrovanix/usb/LinuxUsbManager.h"

#include "kestrovanix/usb/LinuxUsbDeviceHelper.h"

namespace KestrovanixUsbLibrary {

LinuxUsbManager::LinuxUsbManager(const UsbPaths& paths, UsbOps& ops) : paths_(paths), listener_(ops) {}

// The listener thread calls into this object: stop it while everything is still alive.
LinuxUsbManager::~LinuxUsbManager() {
    stopEventsListening();
}

std::vector<std::string> LinuxUsbManager::getDeviceList(std::optional<std::uint16_t> vid,
                                                        std::optional<std::uint16_t> pid) {
    return LinuxUsbDeviceHelper::checkDevices(LinuxUsbDeviceHelper::getDevices(paths_), vid, pid);
}

UsbDeviceInfo LinuxUsbManager::getDeviceInfo(std::string devicePath) {
    return LinuxUsbDeviceHelper::getDeviceInfo(devicePath);
}

void LinuxUsbManager::startEventsListening() {
    listener_.start([this] { notifyObservers(); });
    listening_ = true;
}

void LinuxUsbManager::stopEventsListening() {
    listener_.stop();
    listening_ = false;
}

}  // namespace KestrovanixUsbLibrary
