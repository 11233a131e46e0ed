/*
 * Sends a fixed announcement datagram from a chosen loopback address at a steady period, on a
 * thread that the constructor starts and the destructor stops and joins.
 */
#include "kestrovanix/sim/UdpAnnouncer.h"

#include <sys/socket.h>

namespace Kestrovanix::Sim {

UdpAnnouncer::UdpAnnouncer(const std::string& sourceAddress, uint16_t targetPort, std::chrono::milliseconds period)
    : target_(loopbackAddress("127.0.0.1", targetPort)), period_(period) {
    sockaddr_in source = loopbackAddress(sourceAddress, 0);
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) throwErrno("socket");
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        throwErrno("bind " + sourceAddress);
    }
    // Started last, so the thread finds the socket already bound, and a failed socket or bind
    // throws with no thread left to join.
    thread_ = std::thread([this] { run_(); });
}

UdpAnnouncer::~UdpAnnouncer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void UdpAnnouncer::announce_() {
    // Nobody listening is normal for an announcement; errors are not the tracker's concern.
    ::sendto(socket_.get(), AnnouncementText.data(), AnnouncementText.size(), 0,
             reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    // Counts attempts: the result of sendto is ignored, so a failed send counts too.
    ++sent_;
}

void UdpAnnouncer::run_() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        announce_();
        // Releases the mutex while waiting, which lets the destructor set stop_; the predicate
        // keeps a spurious wake-up from sending early.
        wake_.wait_for(lock, period_, [&] { return stop_; });
    }
}

}  // namespace Kestrovanix::Sim
