/*
 * Plays a hidapi device in memory: the function table from ops routes each device call of the code
 * under test into one object. The test queues input reports and sets failures, while the encoder's
 * reading thread waits in readTimeout until one of them arrives or its time runs out. One mutex
 * guards the changing state, and the condition variable links the test's calls to the waiting
 * read. Output reports, opens, closes and enumerations are recorded for the test to compare.
 */
#include "FakeHidDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace Kestrovanix::LensEncoderWrapper::Testing {

FakeHidDevice::FakeHidDevice(std::uint16_t vid, std::uint16_t pid, std::vector<Interface> interfaces)
    : _vid(vid), _pid(pid), _interfaces(std::move(interfaces)) {}

// The entries are matched to HidOps by position, so their order must follow its members. The last
// two touch no device and return 0, hidapi's code for success.
Indiemark::HidOps FakeHidDevice::ops() {
    return {
        [this](unsigned short vid, unsigned short pid) { return enumerate(vid, pid); },
        [this](hid_device_info* devices) { freeEnumeration(devices); },
        [this](const char* path) { return openPath(path); },
        [this](hid_device* device, unsigned char* data, std::size_t length, int milliseconds) {
            return readTimeout(device, data, length, milliseconds);
        },
        [this](hid_device* device, const unsigned char* data, std::size_t length) {
            return write(device, data, length);
        },
        [this](hid_device* device) { return error(device); },
        [this](hid_device* device) { close(device); },
        [] { return 0; },
        [] { return 0; },
    };
}

void FakeHidDevice::sendInputReport(const Report& report) {
    std::lock_guard lock(_mutex);
    _inputReports.push_back(report);
    _changed.notify_all();
}

// The argument fills the outer optional even when it is empty itself, so failReads(std::nullopt)
// also switches the failure on, with a null error text. The notify wakes a read that is already
// waiting.
void FakeHidDevice::failReads(std::optional<std::wstring> errorText) {
    std::lock_guard lock(_mutex);
    _readFailure = std::move(errorText);
    _changed.notify_all();
}

// No notify is needed, because no write waits on the condition variable.
void FakeHidDevice::failWrites(std::optional<std::wstring> errorText) {
    std::lock_guard lock(_mutex);
    _writeFailure = std::move(errorText);
}

void FakeHidDevice::failOpen() {
    std::lock_guard lock(_mutex);
    _openFails = true;
}

void FakeHidDevice::onWrite(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _writeHook = std::move(hook);
}

std::vector<FakeHidDevice::Report> FakeHidDevice::writtenReports() const {
    std::lock_guard lock(_mutex);
    return _outputReports;
}

std::size_t FakeHidDevice::readCount() const {
    std::lock_guard lock(_mutex);
    return _reads;
}

std::string FakeHidDevice::openedPath() const {
    std::lock_guard lock(_mutex);
    return _openedPath;
}

bool FakeHidDevice::isOpen() const {
    std::lock_guard lock(_mutex);
    return _open;
}

int FakeHidDevice::closeCount() const {
    std::lock_guard lock(_mutex);
    return _closes;
}

int FakeHidDevice::liveEnumerations() const {
    std::lock_guard lock(_mutex);
    return _liveEnumerations;
}

// The fake's own address serves as the handle. It is compared but not dereferenced as a
// hid_device, and it lets the calls below throw on a handle from elsewhere.
hid_device* FakeHidDevice::handle() {
    return reinterpret_cast<hid_device*>(this);
}

hid_device_info* FakeHidDevice::enumerate(unsigned short vid, unsigned short pid) {
    std::lock_guard lock(_mutex);
    // Zero matches any vendor or product, as in hid_enumerate.
    if ((vid != 0 && vid != _vid) || (pid != 0 && pid != _pid)) return nullptr;
    hid_device_info* first = nullptr;
    // link points at the pointer to fill next, first the head and then the last node's next, so
    // the list keeps the order of the interfaces.
    hid_device_info** link = &first;
    for (const Interface& interface : _interfaces) {
        auto* info = new hid_device_info{};
        info->path = interface.path ? strdup(interface.path->c_str()) : nullptr;
        info->serial_number = interface.serialNumber ? wcsdup(interface.serialNumber->c_str()) : nullptr;
        info->vendor_id = _vid;
        info->product_id = _pid;
        *link = info;
        link = &info->next;
    }
    // An empty list is returned as null and not counted, which matches freeEnumeration not
    // counting null down.
    if (first != nullptr) ++_liveEnumerations;
    return first;
}

void FakeHidDevice::freeEnumeration(hid_device_info* devices) {
    std::lock_guard lock(_mutex);
    if (devices != nullptr) --_liveEnumerations;
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        // strdup and wcsdup allocate with malloc, hence free here, while the node itself came from
        // new.
        free(devices->path);
        free(devices->serial_number);
        delete devices;
        devices = next;
    }
}

hid_device* FakeHidDevice::openPath(const char* path) {
    std::lock_guard lock(_mutex);
    // A second open without a close in between fails, so a restart works only if the old handle
    // was closed first.
    if (_openFails || _open) return nullptr;
    _open = true;
    _openedPath = path;
    return handle();
}

int FakeHidDevice::readTimeout(hid_device* device, unsigned char* data, std::size_t length, int milliseconds) {
    if (device != handle()) throw std::logic_error("read on a foreign handle");
    std::unique_lock lock(_mutex);
    // Counted before the wait, so readCount includes a read that is still blocked.
    ++_reads;
    _changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [&] { return _readFailure || !_inputReports.empty(); });
    // Tested before the queue, so a failure wins over reports still waiting in it.
    if (_readFailure) {
        _lastError = _readFailure->value_or(L"");
        _lastErrorText = *_readFailure ? _lastError.c_str() : nullptr;
        return -1;
    }
    if (_inputReports.empty()) return 0;
    const Report report = std::move(_inputReports.front());
    _inputReports.pop_front();
    // A shorter buffer gets the first bytes and the rest is lost, since the report has already
    // left the queue.
    const std::size_t size = std::min(length, report.size());
    std::memcpy(data, report.data(), size);
    return static_cast<int>(size);
}

int FakeHidDevice::write(hid_device* device, const unsigned char* data, std::size_t length) {
    if (device != handle()) throw std::logic_error("write on a foreign handle");
    std::function<void()> hook;
    {
        std::lock_guard lock(_mutex);
        if (_writeFailure) {
            _lastError = _writeFailure->value_or(L"");
            _lastErrorText = *_writeFailure ? _lastError.c_str() : nullptr;
            return -1;
        }
        _outputReports.emplace_back(data, data + length);
        // Copied under the lock but called after its release; a hook that used this fake would
        // otherwise deadlock on the non-recursive mutex.
        hook = _writeHook;
    }
    if (hook) hook();
    return static_cast<int>(length);
}

const wchar_t* FakeHidDevice::error(hid_device* device) {
    if (device != handle()) throw std::logic_error("error text of a foreign handle");
    std::lock_guard lock(_mutex);
    return _lastErrorText;
}

void FakeHidDevice::close(hid_device* device) {
    if (device != handle()) throw std::logic_error("close of a foreign handle");
    std::lock_guard lock(_mutex);
    _open = false;
    ++_closes;
}

}  // namespace Kestrovanix::LensEncoderWrapper::Testing
