/*
 * Listens on a UDP port for device announcements and passes the sender's address to the callback
 * when a filter accepts it. The constructor binds the socket and then starts the thread, where
 * _process compares datagrams with Announcement and _onAnnouncement applies the filters and runs
 * the callback. To stop, the destructor drops _running, wakes a pause, shuts the socket down and
 * joins the thread before it closes the socket.
 */
#include <kestrovanix/devicenetwork/transport/UdpDeviceDiscover.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/sockets/SocketErrorException.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {
namespace {

using Networking::SocketOptionLevel;
using Networking::SocketOptionName;

constexpr auto ErrorPause = std::chrono::milliseconds(100);

void enableOption(Networking::Socket& socket, SocketOptionName name) {
    const int32_t one = 1;
    socket.SetOption(SocketOptionLevel::Socket, name, &one, sizeof one);
}

}  // namespace

UdpDeviceDiscover::UdpDeviceDiscover(std::vector<IpDeviceRawFilter> filters, const Callback& callback, uint16_t port)
    : _filters(std::move(filters)), _client(Networking::AddressFamily::InterNetwork), _callback(callback) {
    if (!_callback) throw std::runtime_error("Empty callback is not supported");
    const auto& log = Log::getLogger();
    log->debug("Begin udp discover");
    const Networking::IPEndPoint endPoint(Networking::IPAddress::Any(), port);
    log->debug("UdpDiscover Create address");
    Networking::Socket& socket = *_client.Client();
    // Has to come before Bind, since the system checks address reuse while binding.
    enableOption(socket, SocketOptionName::ReuseAddress);
    enableOption(socket, SocketOptionName::Broadcast);
    log->debug("UdpDiscover SetBroadcast");
    socket.Bind(endPoint);
    // Read back from the socket: when port is 0 the system picks one, and this is the number it
    // chose.
    _port = static_cast<uint16_t>(socket.LocalEndPoint().Port());
    log->debug("UdpDiscover bind");
    // Started last, so that the thread finds a bound socket and a throw from the steps above
    // leaves no thread to join.
    _thread = std::thread(&UdpDeviceDiscover::_process, this);
}

UdpDeviceDiscover::~UdpDeviceDiscover() {
    {
        // The flag changes under the mutex so that _pauseAfterError cannot test it, miss the
        // notification and then sleep out its full 100 ms.
        std::lock_guard lock(_stopMutex);
        _running = false;
    }
    _stopCondition.notify_all();
    // Shut down, not closed, while the thread may still be receiving on the descriptor.
    try {
        _client.Client()->Shutdown(Networking::SocketShutdown::Both);
    } catch (const std::exception&) {
        // An unconnected datagram socket reports an error, and its receive ends all the same.
    }
    _thread.join();
    _client.Client()->Close();
}

void UdpDeviceDiscover::_process() {
    Networking::Socket& socket = *_client.Client();
    while (_running) {
        try {
            Networking::IPEndPoint sender;
            const int length = socket.ReceiveFrom(_buffer.data(), BufferSize, Networking::SocketFlags::None, sender);
            // The length is compared first: after a short datagram the rest of _buffer may still
            // hold bytes of an earlier one, which memcmp would accept. A longer datagram is
            // refused too.
            if (static_cast<size_t>(length) == Announcement.size() &&
                std::memcmp(_buffer.data(), Announcement.data(), Announcement.size()) == 0) {
                _onAnnouncement(sender.Address().ToString());
            }
        } catch (const Networking::SocketErrorException& error) {
            // Anyone on the network can send an empty datagram: only stopping ends discovery.
            if (!_running) {
                Log::getLogger()->debug("UdpDeviceDiscover Error {}", error.what());
                break;
            }
            // This code goes straight back to receiving, unlogged. Other errors are logged and
            // followed by a pause, so that a lasting failure does not spin the thread.
            if (error.ErrorCode() == static_cast<int32_t>(Networking::SocketError::NotConnected)) continue;
            Log::getLogger()->error("UdpDeviceDiscover Error {}", error.what());
            _pauseAfterError();
        } catch (const std::exception& error) {
            Log::getLogger()->error("UdpDeviceDiscover Error {}", error.what());
            _pauseAfterError();
        }
    }
}

void UdpDeviceDiscover::_onAnnouncement(const std::string& sender) {
    Log::getLogger()->debug("Rx broadcast from {}", sender);
    // Exceptions are caught here so that a failing callback costs one announcement: it neither
    // reaches the receive loop's error pause nor ends the thread.
    try {
        const uint32_t word = Networking::IPAddress::Parse(sender.c_str()).InternalIPv4Address();
        for (const IpDeviceRawFilter& filter : _filters) {
            // XOR leaves the differing bits and the mask keeps those that matter. With a mask over
            // the first three octets, third octets 1 and 2 give 3 and the filter refuses, while a
            // difference in the last octet is cleared. A zero mask accepts any sender.
            if (((word ^ filter.address.InternalIPv4Address()) & filter.mask.InternalIPv4Address()) == 0) {
                _callback(sender);
                // One callback per announcement, even when several filters match; with no filters
                // there is none.
                break;
            }
        }
    } catch (const std::exception& error) {
        Log::getLogger()->error("Error happens in callback for ip {}. Error {}", sender, error.what());
    } catch (...) {
        Log::getLogger()->error("Unspecified error happens in callback for ip {}.", sender);
    }
}

void UdpDeviceDiscover::_pauseAfterError() {
    std::unique_lock lock(_stopMutex);
    _stopCondition.wait_for(lock, ErrorPause, [this] { return !_running; });
}

}  // namespace Kestrovanix::DeviceNetwork
