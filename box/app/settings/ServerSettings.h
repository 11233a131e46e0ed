#pragma once

#include <kestrovanix/sockets/IPAddress.h>

#include <cstdint>

// Where and how the FreeD packets go.
struct ServerSettings {
    // The send rates (packets per second) a run on the timer takes: the settings checks and the sender
    // refuse others, and the Settings page holds to the same numbers.
    static constexpr double minSendDataFrequency = 0.001;
    static constexpr double maxSendDataFrequency = 1000;

    Kestrovanix::Networking::IPAddress ip = Kestrovanix::Networking::IPAddress::Loopback();
    std::uint16_t port = 40000;
    bool broadcast = false;
    bool skipEvenFrames = false;  // genlock mode: pulses of even fields are ignored
    bool sendDataOnGenlockSignal = true;
    float sendDataFrequency = 60.0f;  // packets per second in timer mode

    bool operator==(const ServerSettings&) const = default;
};
