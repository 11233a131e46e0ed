#pragma once

#include <cstdint>
#include <vector>

#include "kestrovanix/usb/UsbEndpoint.h"

namespace KestrovanixUsbLibrary {

struct UsbInterfaceParameters {
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceNumber = 0;
    std::vector<UsbEndpoint> inEndpoints;  // in the kernel's directory order
    std::vector<UsbEndpoint> outEndpoints;
};

class UsbInterface {
public:
    explicit UsbInterface(const UsbInterfaceParameters& parameters) : parameters_(parameters) {}

    std::uint8_t getInterfaceClass() const { return parameters_.interfaceClass; }
    std::uint8_t getInterfaceSubClass() const { return parameters_.interfaceSubClass; }
    std::uint8_t getInterfaceNumber() const { return parameters_.interfaceNumber; }
    const std::vector<UsbEndpoint>& getInEndpoints() const { return parameters_.inEndpoints; }
    const std::vector<UsbEndpoint>& getOutEndpoints() const { return parameters_.outEndpoints; }

private:
    UsbInterfaceParameters parameters_;
};

}  // namespace KestrovanixUsbLibrary
