/*
 * Links a caller to the tracker in memory. Bytes for the tracker go straight through in the
 * writer's thread, while a pump thread moves the tracker's output into a list of chunks that
 * read() waits on. The mutex guards that list and the closed flag.
 */
#include "kestrovanix/sim/BytePipe.h"

namespace Kestrovanix::Sim {

namespace {
constexpr std::chrono::milliseconds PollPeriod{20};
constexpr size_t ChunkCapacity = 4096;
}  // namespace

BytePipe::BytePipe(SimTracker& tracker) : tracker_(tracker) {
    tracker_.linkUp();
    pump_thread_ = std::thread([this] { pump_(); });
}

BytePipe::~BytePipe() {
    stop_ = true;
    // Joining first means closed_ can no longer change, so linkDown() comes once: from the pump
    // after a close request, or else from here.
    pump_thread_.join();
    if (!closed()) tracker_.linkDown();
}

void BytePipe::write(ByteView bytes) {
    if (closed()) throw std::logic_error("write to a closed pipe");
    tracker_.hostBytes(bytes);
}

std::optional<Bytes> BytePipe::read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !chunks_.empty() || closed_; });
    // Chunks queued before a close are still handed out; nullopt means a timeout, or a closed pipe
    // with nothing left.
    if (chunks_.empty()) return std::nullopt;
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

bool BytePipe::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void BytePipe::pump_() {
    uint8_t buffer[ChunkCapacity];
    while (!stop_) {
        // The short timeout lets the loop look at stop_ again while the tracker is silent.
        auto chunk = tracker_.output().pop(buffer, sizeof buffer, PollPeriod);
        if (chunk.close) {
            {
                std::lock_guard lock(mutex_);
                closed_ = true;
            }
            ready_.notify_all();
            tracker_.linkDown();
            return;
        }
        if (chunk.size == 0) continue;
        {
            std::lock_guard lock(mutex_);
            chunks_.emplace_back(buffer, buffer + chunk.size);
        }
        ready_.notify_all();
        std::this_thread::sleep_for(tracker_.output().pause());
    }
}

}  // namespace Kestrovanix::Sim
