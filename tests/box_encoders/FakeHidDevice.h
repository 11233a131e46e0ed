#pragma once
// A HID lens encoder behind the encoders' hidapi ops table: it enumerates its interfaces, hands
// out scripted input reports, records output reports and fails reads, writes or opening on
// demand. Its handle is the fake itself; it must outlive every encoder that uses its ops.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encoders/HidOps.h"

namespace Kestrovanix::LensEncoderWrapper::Testing {

class FakeHidDevice {
public:
    // One enumerated interface; a missing path or serial number is enumerated as null.
    struct Interface {
        std::optional<std::string> path;
        std::optional<std::wstring> serialNumber;
    };
    using Report = std::vector<std::uint8_t>;

    FakeHidDevice(std::uint16_t vid, std::uint16_t pid, std::vector<Interface> interfaces);
    FakeHidDevice(const FakeHidDevice&) = delete;
    FakeHidDevice& operator=(const FakeHidDevice&) = delete;

    Indiemark::HidOps ops();

    // Queues an input report for the next read.
    void sendInputReport(const Report& report);
    // From now on reads, or writes, fail; the error text is what hid_error answers (none: null).
    void failReads(std::optional<std::wstring> errorText);
    void failWrites(std::optional<std::wstring> errorText);
    void failOpen();
    // Runs on the writing thread after each output report is recorded, outside the fake's lock.
    void onWrite(std::function<void()> hook);

    std::vector<Report> writtenReports() const;
    std::size_t readCount() const;
    // The path last opened, and whether the device is open now.
    std::string openedPath() const;
    bool isOpen() const;
    int closeCount() const;
    // Enumerations handed out and not yet freed.
    int liveEnumerations() const;

private:
    hid_device_info* enumerate(unsigned short vid, unsigned short pid);
    void freeEnumeration(hid_device_info* devices);
    hid_device* openPath(const char* path);
    int readTimeout(hid_device* device, unsigned char* data, std::size_t length, int milliseconds);
    int write(hid_device* device, const unsigned char* data, std::size_t length);
    const wchar_t* error(hid_device* device);
    void close(hid_device* device);
    hid_device* handle();

    const std::uint16_t _vid;
    const std::uint16_t _pid;
    const std::vector<Interface> _interfaces;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Report> _inputReports;
    std::vector<Report> _outputReports;
    std::optional<std::optional<std::wstring>> _readFailure;
    std::optional<std::optional<std::wstring>> _writeFailure;
    std::wstring _lastError;
    const wchar_t* _lastErrorText = nullptr;
    bool _openFails = false;
    bool _open = false;
    std::string _openedPath;
    int _closes = 0;
    int _liveEnumerations = 0;
    std::size_t _reads = 0;
    std::function<void()> _writeHook;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing
