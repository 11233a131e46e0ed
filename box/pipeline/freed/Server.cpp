/*
 * Sends packets as UDP datagrams to one destination fixed at construction. Opening the socket,
 * building the destination and sending each run through flagging, which sets that step's status
 * bit and passes the exception on. Only the send bit is cleared again here, by the next datagram
 * that goes out.
 */
#include "freed/Server.h"

#include "Application.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/RunFailureLog.h"
#include "status/StatusBits.h"
#include "status/SubsystemStatus.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace {

namespace Net = Kestrovanix::Networking;

std::shared_ptr<Net::Socket> openSocket(bool broadcast) {
    auto socket =
        std::make_shared<Net::Socket>(Net::AddressFamily::InterNetwork, Net::SocketType::Dgram, Net::ProtocolType::Udp);
    // Without this option the system refuses datagrams to a broadcast address.
    if (broadcast) {
        const int on = 1;
        socket->SetOption(Net::SocketOptionLevel::Socket, Net::SocketOptionName::Broadcast, &on, sizeof on);
    }
    return socket;
}

}  // namespace

// Runs step; a failure sets the bit and goes on to the caller.
template <class Step>
auto Server::flagging(unsigned long bit, Step&& step) {
    try {
        return step();
    } catch (...) {
        // Catches every exception type, and the bare throw passes on the original object, so
        // callers can still catch it by its own type.
        _networkStatus->setBit(bit, true);
        throw;
    }
}

Server::Server()
    : Server(
          Application::getInstance().getLogger(),
          [] { return Application::getInstance().getSettingsProvider().getSettings(); },
          Application::getInstance().getAppStatus().networkStatus,
          Application::getInstance().getAppStatus().runFailures()) {}

Server::Server(std::shared_ptr<spdlog::logger> logger, const std::function<std::optional<Settings>()>& readSettings,
               std::shared_ptr<SubsystemStatus> networkStatus, RunFailureLog& failures)
    : _logger(std::move(logger)), _networkStatus(std::move(networkStatus)), _failures(failures) {
    _logger->trace("Server::Server()");
    const std::optional<Settings> settings = readSettings();
    // Missing settings end the construction before a socket exists, and no status bit is set for
    // them.
    if (!settings) throw std::runtime_error("Server::Server(): failed to get settings");
    const ServerSettings& server = settings->serverSettings;
    _socket = flagging(StatusBits::Network::socket, [&] { return openSocket(server.broadcast); });
    // If this throws, the constructor has not finished and ~Server does not run; the _socket
    // member then releases the socket by itself.
    _destination = flagging(StatusBits::Network::destination, [&] { return Net::IPEndPoint(server.ip, server.port); });
}

Server::~Server() {
    _logger->trace("Server::~Server()");
    if (_socket && _socket->Connected()) _socket->Close();
    _socket.reset();
}

void Server::send(const std::uint8_t* data, int size, std::chrono::steady_clock::time_point) {
    // On a refused datagram the inner handler logs first, then flagging sets the bit, then the
    // caller gets the exception. Other exception types skip the log line but still set the bit.
    flagging(StatusBits::Network::send, [&] {
        try {
            return _socket->SendTo(data, size, Net::SocketFlags::None, _destination);
        } catch (const Net::SocketErrorException& error) {
            logRefusedSend(error);
            throw;
        }
    });
    // A datagram that goes out again ends the failure that the LED shows.
    constexpr auto sendMask = static_cast<std::uint8_t>(1u << StatusBits::Network::send);
    // Looking at the bit first spares a setBit call for each datagram while all is well. Relaxed
    // order is enough, as no other data is read on the strength of this bit.
    if ((_networkStatus->bits.load(std::memory_order_relaxed) & sendMask) != 0) {
        _networkStatus->setBit(StatusBits::Network::send, false);
    }
}

void Server::logRefusedSend(const Kestrovanix::Networking::SocketErrorException& error) {
    const std::string line = fmt::format("Server::send: cannot send to {}:{}: {}", _destination.Address().ToString(),
                                         _destination.Port(), std::system_category().message(error.SystemError()));
    // Each retry builds a server of its own: the run failures tell a repeat. A reason or a
    // destination that changed is news, and so is the failure when the run loop has not met it last.
    const bool newLine = _failures.recordDetail(line);
    // Both answers are fetched before the || below, which would skip its right side whenever the
    // left is true. The line carries destination and reason, while what() stands for the failure
    // in general, so either one can be new alone.
    const bool newFailure = _failures.isNew(error.what());
    _logger->log(newLine || newFailure ? spdlog::level::err : spdlog::level::debug, line);
}
