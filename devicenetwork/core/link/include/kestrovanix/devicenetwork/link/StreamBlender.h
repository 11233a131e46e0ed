#pragma once
// The transmit queue of one node of a link: a fixed ring of packet entries and a fixed data
// ring kept as two regions, so that every payload is one contiguous piece and nothing is
// allocated after construction. Guarded by the link lock (Threading::CriticalSectionLock).

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/link/Services.h>

#include <array>
#include <atomic>
#include <optional>

namespace Kestrovanix::DeviceNetwork {

class StreamBlender final : public IStreamBlender {
public:
    static constexpr size_t DataBytes = 4096;
    static constexpr size_t PacketEntries = 64;
    static constexpr size_t MaxQueuedPackets = PacketEntries - 1;
    static constexpr uint32_t Active = 0;
    static constexpr uint32_t Stopped = 1;

    // What one turn of the multiplexer wrote.
    struct Turn {
        size_t written = 0;
        bool finished = true;  // false: cut short by the end of the buffer
    };

    explicit StreamBlender(uint8_t nodeIndex, IDataUpdateListener* listener = nullptr);

    // IStreamBlender: the transmit side.
    void onDisconnect() override;
    bool handleData(uint8_t streamId, const uint8_t* payload, size_t size) override;
    size_t getRealSize(uint8_t streamId) const override;
    uint32_t getState() const override;
    void onStopRx() override;

    // The multiplexer's side; the caller holds the link lock.
    // Writes queued blocks from the oldest; the first new header is compressed when
    // compressFirst is set, later ones whenever compression is on. limit: the most packets
    // to complete (-1 unlimited).
    Turn fill(uint8_t* out, size_t capacity, bool compressFirst, int64_t limit);
    // Link reset: stopped until the next Connect, queue emptied, compression off.
    void stop();
    bool headerCompression() const { return _compression; }
    uint8_t nodeIndex() const { return _nodeIndex; }
    size_t queuedPackets() const;

private:
    struct Packet {
        uint8_t* data = nullptr;
        uint8_t id = 0;
        uint8_t size = 0;
    };
    struct Region {
        uint32_t start = 0;
        uint32_t end = 0;
    };

    // What a write did; Refused answers false, the others true, and only Queued wakes the
    // link's write thread.
    enum class Outcome { Refused, Dropped, Queued };

    // All helpers assume the link lock is held.
    Outcome _enqueueService(uint8_t id, const uint8_t* payload, size_t size);
    Outcome _enqueueData(uint8_t id, const uint8_t* payload, size_t size);
    // nullopt: nothing to merge with, queue it.
    std::optional<Outcome> _coalesceState(uint8_t id, const uint8_t* payload, size_t size);
    // Takes a packet entry and size bytes of the data ring; nullopt when either is full.
    std::optional<uint8_t*> _prepare(size_t size);
    void _commit(uint8_t* slot, uint8_t id, const uint8_t* payload, size_t size);
    Outcome _queue(uint8_t id, const uint8_t* payload, size_t size);
    uint8_t* _reserve(size_t size);
    void _releaseOldest();
    void _clearQueue();
    void _stop();
    void _clearDeclarations();
    bool _declared(uint8_t position) const { return (_declaredMask >> position & 1u) != 0; }

    std::array<Packet, PacketEntries> _packets{};
    uint32_t _tail = 0;  // oldest packet
    uint32_t _head = 0;  // next free entry
    std::array<uint8_t, DataBytes> _data{};
    std::array<Region, 2> _regions{};
    uint8_t _writeRegion = 0;
    uint8_t _readRegion = 0;
    uint32_t _progress = 0;  // 0: oldest packet not begun; else 1 + its payload bytes written
    std::atomic<uint32_t> _state{Active};
    const uint8_t _nodeIndex;
    bool _compression = false;
    std::array<Services::detail::ServiceBroadcastData, Services::StreamPositions> _declarations{};
    uint32_t _declaredMask = 0;
    IDataUpdateListener* _listener;
};

}  // namespace Kestrovanix::DeviceNetwork
