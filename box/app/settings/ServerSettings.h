#pragma once

#include <kestrovanix/sockets/IPAddress.h>

#include <cstdint>

// Where and how the FreeD packets go.
struct ServerSettings {
    Kestrovanix::Networking::IPAddress ip = Kestrovanix::Networking::IPAddress::Loopback();
    std::uint16_t port = 40000;
    bool broadcast = false;
    bool skipEvenFrames = false;  // genlock mode: pulses of even fields are ignored
    bool sendDataOnGenlockSignal = true;
    float sendDataFrequency = 60.0f;  // packets per second in timer mode

    bool operator==(const ServerSettings&) const = default;
};
