#include <kestrovanix/devicenetwork/link/DeviceBlender.h>

#include <kestrovanix/contract/Runtime.h>

namespace Kestrovanix::DeviceNetwork {

using Threading::CriticalSectionLock;

DeviceBlender::DeviceBlender() {
    entries_.reserve(MaxNodes);
}

DeviceBlender::~DeviceBlender() = default;

DeviceBlender::Entry* DeviceBlender::findEntry_(uint8_t nodeIndex) {
    for (Entry& entry : entries_) {
        if (entry.nodeIndex == nodeIndex) return &entry;
    }
    return nullptr;
}

size_t DeviceBlender::getData(uint8_t* buffer, size_t capacity) {
    size_t written = 0;
    size_t turns = 0;
    // The lock is given up between turns so that writers are not held off for a whole transfer.
    while (written < capacity) {
        CriticalSectionLock lock;
        const size_t count = entries_.size();
        if (count == 0 || turns++ > count) break;
        if (cursor_ >= count) cursor_ = 0;
        StreamBlender& queue = *entries_[cursor_].lower;
        const bool compress = queue.nodeIndex() == lastNodeIndex_ && queue.headerCompression();
        const StreamBlender::Turn turn = queue.fill(buffer + written, capacity - written, compress, turnLimit_);
        if (turn.written > 0) lastNodeIndex_ = queue.nodeIndex();
        written += turn.written;
        if (!turn.finished) {
            // The next call finishes this node's cut packet first, then moves on.
            turnLimit_ = 1;
            break;
        }
        cursor_ = (cursor_ + 1) % count;
        turnLimit_ = -1;
    }
    return written;
}

void DeviceBlender::resetConnection() {
    CriticalSectionLock lock;
    lastNodeIndex_ = ResetNodeIndex;
    for (Entry& entry : entries_) {
        entry.lower->stop();
        entry.upper->handleData(Services::id(Services::SupportedId::Disconnect), nullptr, 0);
    }
}

void DeviceBlender::onDataUpdate() {
    if (IDataUpdateListener* listener = listener_.load()) listener->onDataUpdate();
}

}  // namespace Kestrovanix::DeviceNetwork
