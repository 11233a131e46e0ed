#include "kestrovanix/usb/LinuxUsbListener.h"

#include <sys/epoll.h>

#include <string>

#include "kestrovanix/usb/NetlinkHelper.h"
#include "kestrovanix/usb/UsbError.h"

namespace KestrovanixUsbLibrary {
namespace {

constexpr int kWaitPeriodMs = 100;

}  // namespace

using NetlinkFields::NetlinkHelper;

LinuxUsbListener::LinuxUsbListener(UsbOps& ops) : ops_(ops) {}

LinuxUsbListener::~LinuxUsbListener() {
    stop();
}

void LinuxUsbListener::start(std::function<void()> callback) {
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = std::move(callback);
    }
    if (!running_) startListening();
}

void LinuxUsbListener::stop() {
    if (running_) {
        running_ = false;
        thread_.join();
        closeDescriptors();
    }
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
}

void LinuxUsbListener::startListening() {
    socket_ = NetlinkHelper::initializeNetlink();
    try {
        registerEpoll();
        running_ = true;
        thread_ = std::thread(&LinuxUsbListener::pollingThreadMethod, this);
    } catch (...) {
        running_ = false;
        closeDescriptors();
        throw;
    }
}

// Without a working epoll the thread could not wait: refuse to start instead.
void LinuxUsbListener::registerEpoll() {
    int error = ops_.epollCreate(epoll_);
    if (error == 0) error = ops_.epollAdd(epoll_, socket_, EPOLLIN | EPOLLERR);
    if (error != 0) throwUsbError("registerEpoll", "Cannot wait for uevents: " + systemErrorText(error));
}

void LinuxUsbListener::closeDescriptors() {
    if (epoll_ != -1) {
        ops_.epollRemove(epoll_, socket_);
        ops_.close(epoll_);
        epoll_ = -1;
    }
    if (socket_ != -1) {
        ops_.close(socket_);
        socket_ = -1;
    }
}

void LinuxUsbListener::pollingThreadMethod() {
    while (running_) {
        std::uint32_t events = 0;
        int count = 0;
        ops_.epollWait(epoll_, kWaitPeriodMs, events, count);
        if (count > 0 && (events & EPOLLIN) != 0) processUsbDeviceUpdate();
    }
}

// One message per wake-up: the socket stays readable while more are queued.
void LinuxUsbListener::processUsbDeviceUpdate() {
    std::string message;
    std::string path;
    if (!NetlinkHelper::readNetlinkMessage(socket_, message) || !NetlinkHelper::findDevice(message, path)) return;
    std::lock_guard lock(callbackMutex_);
    if (!callback_) return;
    try {
        callback_();
    } catch (...) {
        // An observer's failure must not end the process nor stop later events from being reported.
    }
}

}  // namespace KestrovanixUsbLibrary
