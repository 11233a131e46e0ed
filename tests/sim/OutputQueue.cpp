/*
 * A byte queue between the threads that produce output and the one that sends it. Bytes from
 * several pushes run together, so chunk borders come from pop() and not from push().
 */
#include "kestrovanix/sim/OutputQueue.h"

#include <algorithm>

namespace Kestrovanix::Sim {

void OutputQueue::push(ByteView bytes) {
    {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    ready_.notify_all();
}

void OutputQueue::requestClose() {
    {
        std::lock_guard lock(mutex_);
        closeRequested_ = true;
    }
    ready_.notify_all();
}

void OutputQueue::clear() {
    std::lock_guard lock(mutex_);
    bytes_.clear();
    closeRequested_ = false;
}

OutputQueue::Chunk OutputQueue::pop(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !bytes_.empty() || closeRequested_; });
    // A close request is reported once, after the bytes before it are gone; a plain timeout gives
    // size 0 without close.
    if (bytes_.empty()) {
        Chunk chunk{0, closeRequested_};
        closeRequested_ = false;
        return chunk;
    }
    size_t n = std::min(capacity, bytes_.size());
    // Zero means no limit. With 200 bytes waiting, room for 1024 and a limit of 64, the chunk is
    // 64 bytes and the rest stays queued.
    if (chunkLimit_ != 0) n = std::min(n, chunkLimit_);
    std::copy_n(bytes_.begin(), n, buffer);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, false};
}

void OutputQueue::setChunking(size_t bytes, std::chrono::microseconds pause) {
    std::lock_guard lock(mutex_);
    chunkLimit_ = bytes;
    pause_ = pause;
}

std::chrono::microseconds OutputQueue::pause() const {
    std::lock_guard lock(mutex_);
    return chunkLimit_ != 0 ? pause_ : std::chrono::microseconds{0};
}

}  // namespace Kestrovanix::Sim
