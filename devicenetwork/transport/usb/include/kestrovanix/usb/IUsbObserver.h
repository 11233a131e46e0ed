#pragma once

namespace KestrovanixUsbLibrary {

class IUsbObserver {
public:
    virtual ~IUsbObserver() = default;
    // On the listener thread, with the manager's mutex held: must not subscribe or unsubscribe.
    virtual void onDeviceChanged() = 0;
};

}  // namespace KestrovanixUsbLibrary
