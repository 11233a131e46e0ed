#pragma once
// Announces a network tracker: "Interface=Kdn" from the tracker's own loopback address.

#include "kestrovanix/sim/Loopback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Kestrovanix::Sim {

constexpr uint16_t AnnouncementPort = 48101;
constexpr std::string_view AnnouncementText = "Interface=Kdn";

class UdpAnnouncer {
public:
    // Binds to sourceAddress (the host takes the sender's address as the tracker's) and
    // sends one announcement at once and then every period to 127.0.0.1:targetPort.
    UdpAnnouncer(const std::string& sourceAddress, uint16_t targetPort = AnnouncementPort,
                 std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~UdpAnnouncer();
    UdpAnnouncer(const UdpAnnouncer&) = delete;
    UdpAnnouncer& operator=(const UdpAnnouncer&) = delete;

    // Announcements sent so far.
    std::uint64_t sent() const { return sent_.load(); }

private:
    void announce_();
    void run_();

    Fd socket_;
    sockaddr_in target_{};
    std::chrono::milliseconds period_;
    std::mutex mutex_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace Kestrovanix::Sim
