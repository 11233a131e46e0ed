#pragma once

#include <cstdint>
#include <mutex>

#include <kestrovanix/usb/UsbOps.h>

namespace KestrovanixUsbLibrary {

// One asynchronous transfer as URBs of usbfs. The opened device keeps it in its registry while
// the kernel holds any of its URBs (the kernel writes into a URB until it is reaped) and calls
// notify for every URB it reaps.
class AbstractTransfer {
public:
    enum class State : std::uint8_t { Success = 0, Failure = 1 };

    class ITransferCallback {
    public:
        virtual ~ITransferCallback() = default;
        virtual void setTransferResult(std::uint64_t length, State state) = 0;
    };

    AbstractTransfer(UsbOps& ops, int fd, void* data, std::uint8_t urbType, std::uint8_t endpoint,
                     std::uint64_t length);
    AbstractTransfer(const AbstractTransfer&) = delete;
    AbstractTransfer& operator=(const AbstractTransfer&) = delete;
    virtual ~AbstractTransfer() = default;

    virtual void submit() = 0;
    // Once per reaped URB, on the device's reap thread.
    virtual void notify(std::uint64_t length, State state) = 0;
    virtual void notifyState(State) {}
    virtual void discard() = 0;
    // True when the kernel holds none of its URBs any more.
    virtual bool isReaped() const = 0;

    void registerCallback(ITransferCallback* callback);
    void discardCallback();

protected:
    // Reports the outcome once to the callback, if one is still set. Caller holds _mutex.
    void _finish(std::uint64_t length, State state);

    UsbOps& _ops;
    int _fd;
    bool _finished = false;  // outcome decided; guarded by _mutex
    ITransferCallback* _callback = nullptr;
    void* _data;
    std::uint8_t _urbType;
    std::uint8_t _endpoint;
    std::uint64_t _length;
    // Guards the callback and the outcome; after the device mutex, before the fixture mutex.
    std::mutex _mutex;
};

}  // namespace KestrovanixUsbLibrary
