#pragma once
// Serves the tracker's link on a loopback address, one host connection at a time.

#include "kestrovanix/sim/Loopback.h"
#include "kestrovanix/sim/SimTracker.h"

#include <atomic>
#include <thread>

namespace Kestrovanix::Sim {

constexpr uint16_t TrackerStreamPort = 48052;

class TcpListener {
public:
    // port 0 takes an ephemeral port (see port()).
    TcpListener(SimTracker& tracker, const std::string& address, uint16_t port = TrackerStreamPort);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    void acceptLoop_();
    void serve_(Fd connection);
    void readLoop_(int fd, std::atomic<bool>& alive);

    SimTracker& tracker_;
    std::string address_;
    uint16_t port_ = 0;
    Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace Kestrovanix::Sim
