#pragma once

#include <cstdint>

namespace KestrovanixUsbLibrary {

// USB transfer-type codes.
enum : std::uint8_t {
    kEndpointControl = 0,
    kEndpointIsochronous = 1,
    kEndpointBulk = 2,
    kEndpointInterrupt = 3,
};

struct UsbEndpointParameters {
    std::uint8_t address = 0;  // bit 7 set: IN (device to host)
    std::uint8_t interval = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t type = 0;
};

class UsbEndpoint {
public:
    explicit UsbEndpoint(const UsbEndpointParameters& parameters) : parameters_(parameters) {}

    std::uint8_t getAddress() const { return parameters_.address; }
    std::uint8_t getInterval() const { return parameters_.interval; }
    std::uint16_t getMaxPacketSize() const { return parameters_.maxPacketSize; }
    std::uint8_t getEndpointType() const { return parameters_.type; }
    bool isIn() const { return (parameters_.address & 0x80) != 0; }

private:
    UsbEndpointParameters parameters_;
};

}  // namespace KestrovanixUsbLibrary
