#pragma once
// Lists the attached USB devices that match the network's USB filters, every period and on
// every hotplug event, and hands the whole list of device paths to the network.

#include <kestrovanix/devicenetwork/UsbDeviceFilter.h>
#include <kestrovanix/usb/AbstractUsbManager.h>
#include <kestrovanix/usb/IUsbObserver.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class UsbDeviceDiscover final : public KestrovanixUsbLibrary::IUsbObserver {
public:
    using Callback = std::function<void(std::vector<std::string>)>;
    static constexpr uint64_t DefaultPeriodMs = 500;

    // Subscribes to the manager (the process-wide one unless another is given); errors of the
    // subscription pass to the caller.
    UsbDeviceDiscover(std::vector<UsbDeviceFilter> filters, const Callback& callback,
                      uint64_t periodMs = DefaultPeriodMs,
                      KestrovanixUsbLibrary::AbstractUsbManager* manager = nullptr);
    ~UsbDeviceDiscover() override;
    UsbDeviceDiscover(const UsbDeviceDiscover&) = delete;
    UsbDeviceDiscover& operator=(const UsbDeviceDiscover&) = delete;

    // The paths of the matching devices, per filter in order; throws when the device list
    // cannot be read.
    std::vector<std::string> getMatchedUsbDevices();
    void onDeviceChanged() override;

private:
    void _scanThread();
    // Scans and calls back; a failed scan is logged and hands nothing over.
    void _scanAndReport();
    // At error level when it differs from the last failure since a scan succeeded, else at debug.
    void _logScanFailure(const std::exception& error);

    const std::vector<UsbDeviceFilter> _filters;
    const uint64_t _periodMs;
    std::mutex _stopMutex;  // guards _stop; a leaf lock
    std::condition_variable _stopCondition;
    bool _stop = false;
    // Guards _lastFailure; a leaf lock. Scans run on the scan thread and the hotplug thread.
    std::mutex _failureMutex;
    std::optional<std::string> _lastFailure;
    KestrovanixUsbLibrary::AbstractUsbManager& _manager;
    Callback _callback;
    std::thread _thread;
};

}  // namespace Kestrovanix::DeviceNetwork
