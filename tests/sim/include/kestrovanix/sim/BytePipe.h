#pragma once
// An in-memory link: the test plays the host on one end, the simulated tracker sits on the other.

#include "kestrovanix/sim/SimTracker.h"

#include <atomic>
#include <deque>
#include <thread>

namespace Kestrovanix::Sim {

class BytePipe {
public:
    // Brings the link up at once; the tracker's first blocks are ready to read.
    explicit BytePipe(SimTracker& tracker);
    ~BytePipe();
    BytePipe(const BytePipe&) = delete;
    BytePipe& operator=(const BytePipe&) = delete;

    // Host to device; handled on the caller's thread.
    void write(ByteView bytes);
    // One device write, as the tracker cut it; nullopt on time-out or once the tracker closed
    // the link and everything before was read.
    std::optional<Bytes> read(std::chrono::milliseconds timeout);
    bool closed() const;

private:
    void pump_();

    SimTracker& tracker_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards chunks_ and closed_
    std::condition_variable ready_;
    std::deque<Bytes> chunks_;
    bool closed_ = false;
    std::thread pump_thread_;
};

}  // namespace Kestrovanix::Sim
