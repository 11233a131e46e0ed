/*
 * Looks for USB devices that match vendor and product filters and reports their paths to the
 * callback as one complete list. Scans start from the object's own thread after each period and
 * from onDeviceChanged on its caller's thread. Both go through _scanAndReport, which holds no lock
 * while it scans or calls back, so the callback must bear calls from either thread. A successful
 * scan is reported even when its list is empty.
 */
#include <kestrovanix/devicenetwork/transport/UsbDeviceDiscover.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/usb/UsbManager.h>

#include <chrono>
#include <string_view>

namespace Kestrovanix::DeviceNetwork {
namespace {

// The USB library's errors put the source file, the function and the line on lines of their own
// before the message: the log line takes the message and names the folder that was listed.
std::string scanFailure(const std::exception& error, const std::string& folder) {
    constexpr std::string_view marker = "\n\tmessage: ";
    const std::string_view text = error.what();
    const std::size_t at = text.find(marker);
    // For example, text ending in "\n\tmessage: busy" with the folder "usb" gives "busy (usb)";
    // text without the marker is kept whole.
    return fmt::format("{} ({})", at == std::string_view::npos ? text : text.substr(at + marker.size()), folder);
}

// The result is kept as a reference, so a manager passed in must outlive the discoverer, whose
// destructor still unsubscribes from it.
KestrovanixUsbLibrary::AbstractUsbManager& managerOrDefault(KestrovanixUsbLibrary::AbstractUsbManager* manager) {
    return manager != nullptr ? *manager : *KestrovanixUsbLibrary::UsbManager::getInstance();
}

}  // namespace

UsbDeviceDiscover::UsbDeviceDiscover(std::vector<UsbDeviceFilter> filters, const Callback& callback, uint64_t periodMs,
                                     KestrovanixUsbLibrary::AbstractUsbManager* manager)
    : _filters(std::move(filters)), _periodMs(periodMs), _manager(managerOrDefault(manager)), _callback(callback) {
    Log::getLogger()->debug("Begin usb device discover");
    _manager.subscribe(this);
    _thread = std::thread(&UsbDeviceDiscover::_scanThread, this);
}

UsbDeviceDiscover::~UsbDeviceDiscover() {
    // First: no hotplug notification runs or follows once this returns.
    _manager.unsubscribe(this);
    {
        std::lock_guard lock(_stopMutex);
        // Set under the mutex so that the scan thread cannot check the flag, miss the notification
        // and wait out another period before the join ends.
        _stop = true;
    }
    _stopCondition.notify_one();
    _thread.join();
}

std::vector<std::string> UsbDeviceDiscover::getMatchedUsbDevices() {
    const auto begin = std::chrono::system_clock::now();
    std::vector<std::string> matched;
    for (const UsbDeviceFilter& filter : _filters) {
        for (const std::string& path : _manager.getDeviceList(static_cast<uint16_t>(filter.vid), std::nullopt)) {
            // A device whose query throws, perhaps because it was just unplugged, is only left out
            // of the list. An exception from getDeviceList is not caught here and fails the whole
            // scan.
            try {
                const auto info = _manager.getDeviceInfo(path);
                // Only the bits set in pidMask count: pid 0x2101 against filter 0x2100 with mask
                // 0xFF00 differs by 0x0001, which the mask clears, so it matches. A path that
                // satisfies two filters is listed twice.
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
    _scanAndReport();
}

void UsbDeviceDiscover::_scanAndReport() {
    std::vector<std::string> matched;
    try {
        matched = getMatchedUsbDevices();
    } catch (const std::exception& error) {
        // An empty list would drop every live link: this scan is skipped instead.
        _logScanFailure(error);
        return;
    }
    {
        std::lock_guard lock(_failureMutex);
        // Forgetting the failure after a good scan makes the same text count as new, and be logged
        // as an error, if it returns.
        _lastFailure.reset();
    }
    // Caught apart from the scan, so that a failing callback is not recorded in _lastFailure.
    try {
        _callback(std::move(matched));
    } catch (const std::exception& error) {
        Log::getLogger()->error("Usb device discover callback failed: {}", error.what());
    }
}

void UsbDeviceDiscover::_logScanFailure(const std::exception& error) {
    const std::string failure = scanFailure(error, _manager.devicesFolder());
    bool isNew;
    {
        std::lock_guard lock(_failureMutex);
        // An empty _lastFailure differs from any text, so the first failure is new. Three equal
        // failures in a row are logged once as an error and twice at debug level.
        isNew = _lastFailure != failure;
        _lastFailure = failure;
    }
    // A machine without USB fails every scan, twice a second.
    Log::getLogger()->log(isNew ? spdlog::level::err : spdlog::level::debug, "Usb device scan failed: {}", failure);
}

void UsbDeviceDiscover::_scanThread() {
    for (;;) {
        {
            std::unique_lock lock(_stopMutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_periodMs);
            // The wait comes before the scan, so this thread's first scan follows one full period.
            // The deadline is set anew after each scan: a 500 ms period and a 40 ms scan start
            // scans about 540 ms apart.
            if (_stopCondition.wait_until(lock, deadline, [this] { return _stop; })) return;
        }
        _scanAndReport();
    }
}

}  // namespace Kestrovanix::DeviceNetwork
