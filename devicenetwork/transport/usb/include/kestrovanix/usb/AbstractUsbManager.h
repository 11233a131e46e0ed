#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kestrovanix/usb/IUsbObserver.h>
#include <kestrovanix/usb/UsbDeviceInfo.h>

namespace KestrovanixUsbLibrary {

// Device lists and hotplug reports. The listener runs from the first subscription to the last
// unsubscription.
class AbstractUsbManager {
public:
    AbstractUsbManager() = default;
    AbstractUsbManager(const AbstractUsbManager&) = delete;
    AbstractUsbManager& operator=(const AbstractUsbManager&) = delete;
    virtual ~AbstractUsbManager() = default;

    virtual std::vector<std::string> getDeviceList(std::optional<std::uint16_t> vid,
                                                   std::optional<std::uint16_t> pid) = 0;
    // The same observer may be subscribed more than once; each needs its own unsubscribe.
    virtual void subscribe(IUsbObserver* observer);
    virtual void unsubscribe(IUsbObserver* observer);
    virtual UsbDeviceInfo getDeviceInfo(std::string devicePath) = 0;
    // Where the device lists are read from, for the messages of those who list.
    virtual std::string devicesFolder() const = 0;
    virtual void startEventsListening() = 0;
    virtual void stopEventsListening() = 0;

    bool isListening() const { return _listening; }

protected:
    // Calls every observer, on the listener thread.
    void notifyObservers();

    std::vector<IUsbObserver*> _observers;  // guarded by _mutex
    std::atomic<bool> _listening{false};
    // Guards _observers; held while observers are notified. Taken after _lifecycleMutex and after
    // the listener's callback lock; never held while the listener starts or stops.
    std::mutex _mutex;
    // Orders the starts and stops of the listener, so that a subscribe racing with the last
    // unsubscribe finds the listener either still running or stopped for good. Never taken by the
    // listener thread, so a stop may join it while holding this.
    std::mutex _lifecycleMutex;
};

}  // namespace KestrovanixUsbLibrary
