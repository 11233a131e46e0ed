#include "kestrovanix/usb/AbstractUsbManager.h"

#include <algorithm>

namespace KestrovanixUsbLibrary {

void AbstractUsbManager::subscribe(IUsbObserver* observer) {
    if (observer == nullptr) return;
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(mutex_);
        observers_.push_back(observer);
        if (listening_) return;
    }
    // Outside mutex_: the listener's callback lock is taken before it when an event is reported.
    try {
        startEventsListening();
    } catch (...) {
        std::lock_guard lock(mutex_);
        observers_.pop_back();  // still the last: only subscribe and unsubscribe change the list
        throw;
    }
}

void AbstractUsbManager::unsubscribe(IUsbObserver* observer) {
    if (observer == nullptr) return;
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find(observers_.begin(), observers_.end(), observer);
        if (found == observers_.end()) return;
        observers_.erase(found);
        if (!observers_.empty() || !listening_) return;
    }
    // Outside mutex_: the listener thread may be waiting for it to notify.
    stopEventsListening();
}

void AbstractUsbManager::notifyObservers() {
    std::lock_guard lock(mutex_);
    const std::vector<IUsbObserver*> observers = observers_;
    for (IUsbObserver* observer : observers) observer->onDeviceChanged();
}

}  // namespace KestrovanixUsbLibrary
