/*
 * Plain identity record whose ids stay 0 and serial empty until filled.
 */
#pragma once

#include <cstdint>
#include <string>

namespace KestrovanixUsbLibrary {

struct UsbDeviceInfo {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serialNumber;
};

}  // namespace KestrovanixUsbLibrary
