#include <kestrovanix/devicenetwork/link/DeviceBlender.h>

#include <kestrovanix/contract/Runtime.h>

#include <array>

namespace Kestrovanix::DeviceNetwork {

using Threading::CriticalSectionLock;

DeviceBlender::DeviceBlender() {
    _entries.reserve(MaxNodes);
}

DeviceBlender::~DeviceBlender() = default;

DeviceBlender::Entry* DeviceBlender::_findEntry(uint8_t nodeIndex) {
    for (Entry& entry : _entries) {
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
        const size_t count = _entries.size();
        if (count == 0 || turns++ > count) break;
        if (_cursor >= count) _cursor = 0;
        StreamBlender& queue = *_entries[_cursor].lower;
        const bool compress = queue.nodeIndex() == _lastNodeIndex && queue.headerCompression();
        const StreamBlender::Turn turn = queue.fill(buffer + written, capacity - written, compress, _turnLimit);
        if (turn.written > 0) _lastNodeIndex = queue.nodeIndex();
        written += turn.written;
        if (!turn.finished) {
            // The next call finishes this node's cut packet first, then moves on.
            _turnLimit = 1;
            break;
        }
        _cursor = (_cursor + 1) % count;
        _turnLimit = -1;
    }
    return written;
}

void DeviceBlender::resetConnection() {
    std::array<std::shared_ptr<IStreamBlender>, MaxNodes> uppers;
    size_t count = 0;
    {
        CriticalSectionLock lock;
        _lastNodeIndex = ResetNodeIndex;
        for (Entry& entry : _entries) {
            entry.lower->stop();
            uppers[count++] = entry.upper;
        }
    }
    // Outside the link lock: a node's end takes its task locks, which a receiver holds while
    // it writes from its callback, and that write takes the link lock.
    for (size_t i = 0; i < count; ++i) {
        uppers[i]->handleData(Services::id(Services::SupportedId::Disconnect), nullptr, 0);
    }
}

void DeviceBlender::onDataUpdate() {
    if (IDataUpdateListener* listener = _listener.load()) listener->onDataUpdate();
}

}  // namespace Kestrovanix::DeviceNetwork
