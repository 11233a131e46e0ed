/*
 * Ties the device queries of LinuxUsbDeviceHelper to the hotplug listener, whose callback runs
 * notifyObservers() on the listener thread.
 */
#include <kestrovanix/usb/LinuxUsbManager.h>

#include <kestrovanix/usb/LinuxUsbDeviceHelper.h>

namespace KestrovanixUsbLibrary {

LinuxUsbManager::LinuxUsbManager(const UsbPaths& paths, UsbOps& ops) : _paths(paths), _listener(ops) {}

// The listener thread calls into this object: stop it while everything is still alive.
LinuxUsbManager::~LinuxUsbManager() {
    // The base destructor would be too late: by then _listener is already destroyed.
    stopEventsListening();
}

std::vector<std::string> LinuxUsbManager::getDeviceList(std::optional<std::uint16_t> vid,
                                                        std::optional<std::uint16_t> pid) {
    return LinuxUsbDeviceHelper::checkDevices(LinuxUsbDeviceHelper::getDevices(_paths), vid, pid);
}

UsbDeviceInfo LinuxUsbManager::getDeviceInfo(std::string devicePath) {
    return LinuxUsbDeviceHelper::getDeviceInfo(devicePath);
}

void LinuxUsbManager::startEventsListening() {
    _listener.start([this] { notifyObservers(); });
    // Set after start() has returned, so a start that throws leaves the flag as it was.
    _listening = true;
}

void LinuxUsbManager::stopEventsListening() {
    _listener.stop();
    _listening = false;
}

}  // namespace KestrovanixUsbLibrary
