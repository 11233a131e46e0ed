#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <kestrovanix/usb/UsbOps.h>
#include <kestrovanix/usb/UsbPaths.h>

namespace KestrovanixUsbLibrary {

// Listens to the kernel's uevents on a thread of its own and calls the callback for every event
// on a USB device folder.
class LinuxUsbListener {
public:
    explicit LinuxUsbListener(UsbOps& ops = UsbOps::system());
    LinuxUsbListener(const LinuxUsbListener&) = delete;
    LinuxUsbListener& operator=(const LinuxUsbListener&) = delete;
    ~LinuxUsbListener();

    // Replaces the callback; opens the socket and starts the thread unless running. Socket errors
    // pass to the caller.
    void start(std::function<void()> callback);
    // Joins the thread, then closes the socket, and drops the callback.
    void stop();
    bool isRunning() const { return _running; }

private:
    void startListening();
    void registerEpoll();
    void pollingThreadMethod();
    void processUsbDeviceUpdate();
    void closeDescriptors();

    UsbOps& _ops;
    std::mutex _callbackMutex;  // guards _callback; taken by the thread while it calls it
    std::function<void()> _callback;
    std::thread _thread;
    std::atomic<bool> _running{false};
    int _socket = -1;
    int _epoll = -1;
};

}  // namespace KestrovanixUsbLibrary
