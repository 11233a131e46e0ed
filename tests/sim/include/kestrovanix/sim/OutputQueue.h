#pragma once
// The device's outgoing byte stream, waiting for a transport to write it.

#include "kestrovanix/sim/Wire.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Kestrovanix::Sim {

class OutputQueue {
public:
    struct Chunk {
        size_t size = 0;     // bytes copied into the buffer
        bool close = false;  // everything before was written: close the link now
    };

    void push(ByteView bytes);
    // The link closes once the bytes queued so far are written.
    void requestClose();
    void clear();
    // Waits up to timeout for bytes and copies at most min(capacity, chunk limit) of them.
    Chunk pop(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout);

    // Cuts the stream into writes of at most bytes (0: no limit) with a pause after each, so
    // that the host receives the pieces separately. The pause is the transport's to keep.
    void setChunking(size_t bytes, std::chrono::microseconds pause);
    std::chrono::microseconds pause() const;

private:
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable ready_;
    std::deque<uint8_t> bytes_;
    bool closeRequested_ = false;
    size_t chunkLimit_ = 0;
    std::chrono::microseconds pause_{0};
};

}  // namespace Kestrovanix::Sim
