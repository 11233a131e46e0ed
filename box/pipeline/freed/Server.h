#pragma once

#include "settings/Settings.h"

#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/Socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace spdlog {
class logger;
}
class SubsystemStatus;

// The FreeD output: one UDP datagram per packet to the host and port of the server settings.
// Failures set the network status bits (status/StatusBits.h) and are passed on; a datagram that
// goes out clears the send bit.
class Server {
public:
    // Takes the logger, the settings and the network status from the application. Throws
    // std::runtime_error when the application holds no settings.
    Server();
    // The same with the application's parts handed in.
    Server(std::shared_ptr<spdlog::logger> logger, const std::function<std::optional<Settings>()>& readSettings,
           std::shared_ptr<SubsystemStatus> networkStatus);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Called only from the sending thread; the time point is not used.
    void send(const std::uint8_t* data, int size, std::chrono::steady_clock::time_point time);

private:
    template <class Step>
    auto flagging(unsigned long bit, Step&& step);

    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<Kestrovanix::Networking::Socket> _socket;
    Kestrovanix::Networking::IPEndPoint _destination;
    std::shared_ptr<SubsystemStatus> _networkStatus;
};
