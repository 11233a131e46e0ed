/*
 * Holds the process-wide UsbManager, built thread-safely on the first call.
 */
#include <kestrovanix/usb/UsbManager.h>

namespace KestrovanixUsbLibrary {

UsbManager* UsbManager::getInstance() {
    static UsbManager instance;
    return &instance;
}

}  // namespace KestrovanixUsbLibrary
