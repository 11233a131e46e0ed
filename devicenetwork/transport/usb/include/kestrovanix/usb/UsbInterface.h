/*
 * Describes one USB interface and its endpoints, with the same split as for endpoints: an open
 * struct to fill, then a class with read access only. The constructor copies the struct with both
 * endpoint lists, so later changes to the struct do not reach the interface.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <kestrovanix/usb/UsbEndpoint.h>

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
    explicit UsbInterface(const UsbInterfaceParameters& parameters) : _parameters(parameters) {}

    std::uint8_t getInterfaceClass() const { return _parameters.interfaceClass; }
    std::uint8_t getInterfaceSubClass() const { return _parameters.interfaceSubClass; }
    std::uint8_t getInterfaceNumber() const { return _parameters.interfaceNumber; }
    // Refers to the list inside this object and is valid only as long as the interface lives.
    const std::vector<UsbEndpoint>& getInEndpoints() const { return _parameters.inEndpoints; }
    const std::vector<UsbEndpoint>& getOutEndpoints() const { return _parameters.outEndpoints; }

private:
    UsbInterfaceParameters _parameters;
};

}  // namespace KestrovanixUsbLibrary
