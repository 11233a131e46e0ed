#pragma once
// What the simulated tracker saw from the host, for tests to inspect and wait on.

#include "kestrovanix/sim/Wire.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::Sim {

struct HostMessage {
    enum class Kind {
        Block,          // one decoded host block
        LinkUp,         // a host connected / configured the device
        LinkDown,       // the host went away or the link was closed
        ZeroLength,     // a zero-length transfer from the host (USB)
        Clock,          // a clock message (USB OUT endpoint 2), payload = its bytes
        ProtocolError,  // the host broke the protocol; text says how
    };
    Kind kind = Kind::Block;
    uint8_t node = 0;
    uint8_t stream = 0;
    Bytes payload;
    std::string text;

    static HostMessage event(Kind kind, std::string text = {}) {
        HostMessage m;
        m.kind = kind;
        m.text = std::move(text);
        return m;
    }
    static HostMessage block(uint8_t node, uint8_t stream, ByteView payload) {
        HostMessage m;
        m.node = node;
        m.stream = stream;
        m.payload.assign(payload.begin(), payload.end());
        return m;
    }

    bool isService(uint8_t id) const { return kind == Kind::Block && stream == id; }
    // A task packet: data stream 16 + id.
    bool isTaskPacket(uint8_t id) const { return kind == Kind::Block && stream == FirstDataStream + id; }
    std::string describe() const;
};

class HostLog {
public:
    using Messages = std::vector<HostMessage>;
    using Predicate = std::function<bool(const Messages&)>;

    using Observer = std::function<void(const HostMessage&)>;

    // Called for every message as it is added (outside the lock); set it before the log is used.
    void setObserver(Observer observer) { observer_ = std::move(observer); }
    void add(HostMessage message);
    Messages snapshot() const;
    void clear();
    // Waits until pred holds for the log; false on time-out. pred runs under the log's lock:
    // it must not call back into the simulator.
    bool waitFor(const Predicate& pred, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;  // guards messages_
    mutable std::condition_variable changed_;
    Messages messages_;
    Observer observer_;
};

// Helpers for predicates.
size_t countIf(const HostLog::Messages& log, const std::function<bool(const HostMessage&)>& match);

}  // namespace Kestrovanix::Sim
