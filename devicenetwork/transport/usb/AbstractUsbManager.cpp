#include <kestrovanix/usb/AbstractUsbManager.h>

#include <algorithm>

namespace KestrovanixUsbLibrary {

void AbstractUsbManager::subscribe(IUsbObserver* observer) {
    if (observer == nullptr) return;
    std::lock_guard lifecycle(_lifecycleMutex);
    {
        std::lock_guard lock(_mutex);
        _observers.push_back(observer);
        if (_listening) return;
    }
    // Outside _mutex: the listener's callback lock is taken before it when an event is reported.
    try {
        startEventsListening();
    } catch (...) {
        std::lock_guard lock(_mutex);
        _observers.pop_back();  // still the last: only subscribe and unsubscribe change the list
        throw;
    }
}

void AbstractUsbManager::unsubscribe(IUsbObserver* observer) {
    if (observer == nullptr) return;
    std::lock_guard lifecycle(_lifecycleMutex);
    {
        std::lock_guard lock(_mutex);
        const auto found = std::find(_observers.begin(), _observers.end(), observer);
        if (found == _observers.end()) return;
        _observers.erase(found);
        if (!_observers.empty() || !_listening) return;
    }
    // Outside _mutex: the listener thread may be waiting for it to notify.
    stopEventsListening();
}

void AbstractUsbManager::notifyObservers() {
    std::lock_guard lock(_mutex);
    const std::vector<IUsbObserver*> observers = _observers;
    for (IUsbObserver* observer : observers) observer->onDeviceChanged();
}

}  // namespace KestrovanixUsbLibrary
