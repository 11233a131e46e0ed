/*
 * Describes one USB endpoint: the parameters are collected in an open struct, then copied into a
 * class that offers only reads, so an endpoint's values can change afterwards only by assigning a
 * whole other endpoint.
 */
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
    explicit UsbEndpoint(const UsbEndpointParameters& parameters) : _parameters(parameters) {}

    std::uint8_t getAddress() const { return _parameters.address; }
    std::uint8_t getInterval() const { return _parameters.interval; }
    std::uint16_t getMaxPacketSize() const { return _parameters.maxPacketSize; }
    std::uint8_t getEndpointType() const { return _parameters.type; }
    // The direction is the top address bit: 0x81 & 0x80 is 0x80, so IN, while 0x02 & 0x80 is 0, so
    // OUT.
    bool isIn() const { return (_parameters.address & 0x80) != 0; }

private:
    UsbEndpointParameters _parameters;
};

}  // namespace KestrovanixUsbLibrary
