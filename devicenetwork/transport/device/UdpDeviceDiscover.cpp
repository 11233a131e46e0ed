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
    : filters_(std::move(filters)), client_(Networking::AddressFamily::InterNetwork), callback_(callback) {
    if (!callback_) throw std::runtime_error("Empty callback is not supported");
    const auto& log = Log::getLogger();
    log->debug("Begin udp discover");
    const Networking::IPEndPoint endPoint(Networking::IPAddress::Any(), port);
    log->debug("UdpDiscover Create address");
    Networking::Socket& socket = *client_.Client();
    enableOption(socket, SocketOptionName::ReuseAddress);
    enableOption(socket, SocketOptionName::Broadcast);
    log->debug("UdpDiscover SetBroadcast");
    socket.Bind(endPoint);
    log->debug("UdpDiscover bind");
    thread_ = std::thread(&UdpDeviceDiscover::process_, this);
}

UdpDeviceDiscover::~UdpDeviceDiscover() {
    {
        std::lock_guard lock(stopMutex_);
        running_ = false;
    }
    stopCondition_.notify_all();
    // Shut down, not closed, while the thread may still be receiving on the descriptor.
    try {
        client_.Client()->Shutdown(Networking::SocketShutdown::Both);
    } catch (const std::exception&) {
        // An unconnected datagram socket reports an error, and its receive ends all the same.
    }
    thread_.join();
    client_.Client()->Close();
}

void UdpDeviceDiscover::process_() {
    Networking::Socket& socket = *client_.Client();
    while (running_) {
        try {
            Networking::IPEndPoint sender;
            const int length = socket.ReceiveFrom(buffer_.data(), BufferSize, Networking::SocketFlags::None, sender);
            if (static_cast<size_t>(length) == Announcement.size() &&
                std::memcmp(buffer_.data(), Announcement.data(), Announcement.size()) == 0) {
                onAnnouncement_(sender.Address().ToString());
            }
        } catch (const Networking::SocketErrorException& error) {
            // Anyone on the network can send an empty datagram: only stopping ends discovery.
            if (!running_) {
                Log::getLogger()->debug("UdpDeviceDiscover Error {}", error.what());
                break;
            }
            if (error.ErrorCode() == static_cast<int32_t>(Networking::SocketError::NotConnected)) continue;
            Log::getLogger()->error("UdpDeviceDiscover Error {}", error.what());
            pauseAfterError_();
        } catch (const std::exception& error) {
            Log::getLogger()->error("UdpDeviceDiscover Error {}", error.what());
            pauseAfterError_();
        }
    }
}

void UdpDeviceDiscover::onAnnouncement_(const std::string& sender) {
    Log::getLogger()->debug("Rx broadcast from {}", sender);
    try {
        const uint32_t word = Networking::IPAddress::Parse(sender.c_str()).InternalIPv4Address();
        for (const IpDeviceRawFilter& filter : filters_) {
            if (((word ^ filter.address.InternalIPv4Address()) & filter.mask.InternalIPv4Address()) == 0) {
                callback_(sender);
                break;
            }
        }
    } catch (const std::exception& error) {
        Log::getLogger()->error("Error happens in callback for ip {}. Error {}", sender, error.what());
    } catch (...) {
        Log::getLogger()->error("Unspecified error happens in callback for ip {}.", sender);
    }
}

void UdpDeviceDiscover::pauseAfterError_() {
    std::unique_lock lock(stopMutex_);
    stopCondition_.wait_for(lock, ErrorPause, [this] { return !running_; });
}

}  // namespace Kestrovanix::DeviceNetwork
