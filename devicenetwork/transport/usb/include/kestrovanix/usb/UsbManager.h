#pragma once

#include <kestrovanix/usb/LinuxUsbManager.h>

namespace KestrovanixUsbLibrary {

// The process-wide manager: built on first use, stopped at process exit.
class UsbManager final : public LinuxUsbManager {
public:
    static UsbManager* getInstance();

private:
    UsbManager() = default;
};

}  // namespace KestrovanixUsbLibrary
