#pragma once

#include "settings/Settings.h"

#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/Socket.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace spdlog {
class logger;
}
class SubsystemStatus;
class RunFailureLog;

// The FreeD output: one UDP datagram per packet to the host and port of the server settings.
// Failures set the network status bits (status/StatusBits.h) and are passed on; a datagram that
// goes out clears the send bit. A datagram the system refuses is logged with the system's reason
// and the destination, which the failure's own text ("Socket error") names neither of: at error
// level when the run failures (status/RunFailureLog.h) hold it as news, its repeats at debug level.
class Server {
public:
    // Takes the logger, the settings, the network status and the run failures from the
    // application. Throws std::runtime_error when the application holds no settings.
    Server();
    // The same with the application's parts handed in; failures must outlive the server.
    Server(std::shared_ptr<spdlog::logger> logger, const std::function<std::optional<Settings>()>& readSettings,
           std::shared_ptr<SubsystemStatus> networkStatus, RunFailureLog& failures);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Called only from the sending thread; the time point is not used.
    void send(const std::uint8_t* data, int size, std::chrono::steady_clock::time_point time);

private:
    template <class Step>
    auto flagging(unsigned long bit, Step&& step);
    void logRefusedSend(const Kestrovanix::Networking::SocketErrorException& error);

    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<Kestrovanix::Networking::Socket> _socket;
    Kestrovanix::Networking::IPEndPoint _destination;
    std::shared_ptr<SubsystemStatus> _networkStatus;
    RunFailureLog& _failures;
};
