/*
 * Reports USB hotplug events: a thread waits with epoll on a netlink socket, filters each message
 * through NetlinkHelper and runs one callback, without telling it which device changed. start() on
 * a running listener only swaps the callback. Calls to start() and stop() must not overlap, and
 * stop() must not come from the callback, since it joins the thread that runs it.
 */
#include <kestrovanix/usb/LinuxUsbListener.h>

#include <sys/epoll.h>

#include <string>

#include <kestrovanix/usb/NetlinkHelper.h>
#include <kestrovanix/usb/UsbError.h>

namespace KestrovanixUsbLibrary {
namespace {

constexpr int kListenerWaitPeriodMs = 100;

}  // namespace

using NetlinkFields::NetlinkHelper;

LinuxUsbListener::LinuxUsbListener(UsbOps& ops) : _ops(ops) {}

LinuxUsbListener::~LinuxUsbListener() {
    stop();
}

void LinuxUsbListener::start(std::function<void()> callback) {
    {
        std::lock_guard lock(_callbackMutex);
        _callback = std::move(callback);
    }
    if (!_running) startListening();
}

void LinuxUsbListener::stop() {
    if (_running) {
        _running = false;
        // Joined before the descriptors close, as the thread still polls them, and without holding
        // _callbackMutex, which the thread needs to run the callback.
        _thread.join();
        closeDescriptors();
    }
    std::lock_guard lock(_callbackMutex);
    _callback = nullptr;
}

void LinuxUsbListener::startListening() {
    _socket = NetlinkHelper::initializeNetlink();
    try {
        registerEpoll();
        // Set before the thread exists, or its loop could end at once.
        _running = true;
        _thread = std::thread(&LinuxUsbListener::pollingThreadMethod, this);
    } catch (...) {
        _running = false;
        closeDescriptors();
        throw;
    }
}

// Without a working epoll the thread could not wait: refuse to start instead.
void LinuxUsbListener::registerEpoll() {
    int error = _ops.epollCreate(_epoll);
    if (error == 0) error = _ops.epollAdd(_epoll, _socket, EPOLLIN | EPOLLERR);
    if (error != 0) throwUsbError("registerEpoll", "Cannot wait for uevents: " + systemErrorText(error));
}

// Copes with a half-finished start: a descriptor still at -1 is skipped, and resetting both allows
// a later start.
void LinuxUsbListener::closeDescriptors() {
    if (_epoll != -1) {
        _ops.epollRemove(_epoll, _socket);
        _ops.close(_epoll);
        _epoll = -1;
    }
    if (_socket != -1) {
        _ops.close(_socket);
        _socket = -1;
    }
}

void LinuxUsbListener::pollingThreadMethod() {
    while (_running) {
        std::uint32_t events = 0;
        int count = 0;
        _ops.epollWait(_epoll, kListenerWaitPeriodMs, events, count);
        if (count > 0 && (events & EPOLLIN) != 0) processUsbDeviceUpdate();
    }
}

// One message per wake-up: the socket stays readable while more are queued.
void LinuxUsbListener::processUsbDeviceUpdate() {
    std::string message;
    std::string path;
    if (!NetlinkHelper::readNetlinkMessage(_socket, message) || !NetlinkHelper::findDevice(message, path)) return;
    std::lock_guard lock(_callbackMutex);
    if (!_callback) return;
    try {
        _callback();
    } catch (...) {
        // An observer's failure must not end the process nor stop later events from being reported.
    }
}

}  // namespace KestrovanixUsbLibrary
