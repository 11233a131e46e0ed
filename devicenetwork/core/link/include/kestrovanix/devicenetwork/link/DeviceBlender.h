#pragma once
// The multiplexer of one link: fills the transmitter's transfer buffers from the transmit
// queues of all nodes, which take turns. Guarded by the link lock
// (Threading::CriticalSectionLock), which comes before the node table's lock and after the
// task locks: a task's receiver writes from its callback.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/link/StreamBlender.h>

#include <atomic>
#include <memory>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class DeviceBlender : public IDeviceBlender, public IDataUpdateListener {
public:
    static constexpr size_t MaxNodes = 127;
    // The last index written after a reset: no node has it as its own, so the next header is full.
    static constexpr uint8_t ResetNodeIndex = 127;

    DeviceBlender();
    ~DeviceBlender() override;
    DeviceBlender(const DeviceBlender&) = delete;
    DeviceBlender& operator=(const DeviceBlender&) = delete;

    // The transmitter that wakes on new data; set before the link starts.
    void setDataUpdateListener(IDataUpdateListener* listener) { _listener.store(listener); }

    size_t getData(uint8_t* buffer, size_t capacity) override;
    void resetConnection() override;
    void onDataUpdate() override;

protected:
    struct Entry {
        uint8_t nodeIndex = 0;
        std::shared_ptr<IStreamBlender> upper;  // the node's receive side
        std::shared_ptr<StreamBlender> lower;   // the node's transmit queue
    };

    // The caller holds the link lock.
    Entry* _findEntry(uint8_t nodeIndex);
    void _addEntry(Entry entry) { _entries.push_back(std::move(entry)); }
    size_t _entryCount() const { return _entries.size(); }

private:
    std::vector<Entry> _entries;  // in order of first appearance; never shrinks
    size_t _cursor = 0;
    uint8_t _lastNodeIndex = ResetNodeIndex;
    int64_t _turnLimit = -1;  // packets a turn may complete; 1 after a turn was cut short
    std::atomic<IDataUpdateListener*> _listener{nullptr};
};

}  // namespace Kestrovanix::DeviceNetwork
