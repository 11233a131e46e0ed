#include <kestrovanix/devicenetwork/transport/UsbDeviceDiscover.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/usb/UsbManager.h>

#include <chrono>

namespace Kestrovanix::DeviceNetwork {
namespace {

KestrovanixUsbLibrary::AbstractUsbManager& managerOrDefault(KestrovanixUsbLibrary::AbstractUsbManager* manager) {
    return manager != nullptr ? *manager : *KestrovanixUsbLibrary::UsbManager::getInstance();
}

}  // namespace

UsbDeviceDiscover::UsbDeviceDiscover(std::vector<UsbDeviceFilter> filters, const Callback& callback, uint64_t periodMs,
                                     KestrovanixUsbLibrary::AbstractUsbManager* manager)
    : filters_(std::move(filters)), periodMs_(periodMs), manager_(managerOrDefault(manager)), callback_(callback) {
    Log::getLogger()->debug("Begin usb device discover");
    manager_.subscribe(this);
    thread_ = std::thread(&UsbDeviceDiscover::scanThread_, this);
}

UsbDeviceDiscover::~UsbDeviceDiscover() {
    // First: no hotplug notification runs or follows once this returns.
    manager_.unsubscribe(this);
    {
        std::lock_guard lock(stopMutex_);
        stop_ = true;
    }
    stopCondition_.notify_one();
    thread_.join();
}

std::vector<std::string> UsbDeviceDiscover::getMatchedUsbDevices() {
    const auto begin = std::chrono::system_clock::now();
    std::vector<std::string> matched;
    for (const UsbDeviceFilter& filter : filters_) {
        for (const std::string& path : manager_.getDeviceList(static_cast<uint16_t>(filter.vid), std::nullopt)) {
            try {
                const auto info = manager_.getDeviceInfo(path);
                if (((info.pid ^ filter.pid) & filter.pidMask) == 0) matched.push_back(path);
            } catch (const std::exception& error) {
                Log::getLogger()->error("UsbManager::getDeviceInfo throw exception {}.", error.what());
            } catch (...) {
                Log::getLogger()->error("UsbManager::getDeviceInfo throw unknown exception.");
            }
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - begin);
    Log::getLogger()->debug("Time for getting list of usb devices {} us. Found {} matched usb devices.",
                            elapsed.count(), matched.size());
    return matched;
}

void UsbDeviceDiscover::onDeviceChanged() {
    scanAndReport_();
}

void UsbDeviceDiscover::scanAndReport_() {
    std::vector<std::string> matched;
    try {
        matched = getMatchedUsbDevices();
    } catch (const std::exception& error) {
        // An empty list would drop every live link: this scan is skipped instead.
        Log::getLogger()->error("Usb device scan failed: {}", error.what());
        return;
    }
    try {
        callback_(std::move(matched));
    } catch (const std::exception& error) {
        Log::getLogger()->error("Usb device discover callback failed: {}", error.what());
    }
}

void UsbDeviceDiscover::scanThread_() {
    for (;;) {
        {
            std::unique_lock lock(stopMutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_);
            if (stopCondition_.wait_until(lock, deadline, [this] { return stop_; })) return;
        }
        scanAndReport_();
    }
}

}  // namespace Kestrovanix::DeviceNetwork
