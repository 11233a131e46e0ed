#pragma once
// Listens for the announcements of network trackers on UDP port 48101 and hands the address
// text of each announcing sender that matches one of the network's IP filters to the network.

#include <kestrovanix/devicenetwork/core/IpDeviceRawFilter.h>
#include <kestrovanix/sockets/UdpClient.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class UdpDeviceDiscover {
public:
    using Callback = std::function<void(std::string)>;
    static constexpr uint16_t AnnouncementPort = 48101;
    static constexpr std::string_view Announcement = "Interface=Kdn";
    static constexpr size_t BufferSize = 4096;

    // Binds the announcement port; errors of the socket calls pass to the caller.
    UdpDeviceDiscover(std::vector<IpDeviceRawFilter> filters, const Callback& callback,
                      uint16_t port = AnnouncementPort);
    ~UdpDeviceDiscover();
    UdpDeviceDiscover(const UdpDeviceDiscover&) = delete;
    UdpDeviceDiscover& operator=(const UdpDeviceDiscover&) = delete;

    // The bound port: the system's choice when constructed with port 0.
    uint16_t port() const { return _port; }

private:
    void _process();
    void _onAnnouncement(const std::string& sender);
    // After a failed receive: a short pause, so that an error that persists does not spin.
    void _pauseAfterError();

    const std::vector<IpDeviceRawFilter> _filters;
    Networking::UdpClient _client;
    uint16_t _port = 0;
    std::array<uint8_t, BufferSize> _buffer{};
    std::atomic<bool> _running{true};
    std::mutex _stopMutex;  // guards the pause's wake-up; a leaf lock
    std::condition_variable _stopCondition;
    Callback _callback;
    std::thread _thread;
};

}  // namespace Kestrovanix::DeviceNetwork
