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

private:
    void process_();
    void onAnnouncement_(const std::string& sender);
    // After a failed receive: a short pause, so that an error that persists does not spin.
    void pauseAfterError_();

    const std::vector<IpDeviceRawFilter> filters_;
    Networking::UdpClient client_;
    std::array<uint8_t, BufferSize> buffer_{};
    std::atomic<bool> running_{true};
    std::mutex stopMutex_;  // guards the pause's wake-up; a leaf lock
    std::condition_variable stopCondition_;
    Callback callback_;
    std::thread thread_;
};

}  // namespace Kestrovanix::DeviceNetwork
