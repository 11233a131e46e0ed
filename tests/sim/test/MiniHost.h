#pragma once
// A minimal host side of the link protocol, written for these tests only: it binds and
// connects nodes, launches tasks and speaks the property protocol.

#include "kestrovanix/sim/BlockCodec.h"
#include "kestrovanix/sim/BytePipe.h"
#include "kestrovanix/sim/Loopback.h"
#include "kestrovanix/sim/Tasks.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>

namespace Kestrovanix::Sim::Test {

using namespace std::chrono_literals;

class HostEnd {
public:
    virtual ~HostEnd() = default;
    virtual void write(ByteView bytes) = 0;
    // Next received piece; nullopt on time-out or when the link closed.
    virtual std::optional<Bytes> read(std::chrono::milliseconds timeout) = 0;
};

class PipeEnd : public HostEnd {
public:
    explicit PipeEnd(BytePipe& pipe) : pipe_(pipe) {}
    void write(ByteView bytes) override { pipe_.write(bytes); }
    std::optional<Bytes> read(std::chrono::milliseconds timeout) override { return pipe_.read(timeout); }

private:
    BytePipe& pipe_;
};

class TcpEnd : public HostEnd {
public:
    TcpEnd(const std::string& address, uint16_t port);
    void write(ByteView bytes) override;
    std::optional<Bytes> read(std::chrono::milliseconds timeout) override;
    bool peerClosed() const { return peerClosed_; }

private:
    Fd socket_;
    bool peerClosed_ = false;
};

struct HostNode {
    uint64_t session = 0;
    bool connected = false;
    uint64_t parent = NoParent;
    uint32_t promised = 0;
    std::vector<TaskId> tasks;
    unsigned connectsSent = 0;
    std::array<std::optional<uint8_t>, StreamPositions> readSizes;
    std::vector<BroadcastData> writeList;
    std::optional<StatusTaskData> status;
    std::deque<std::pair<uint8_t, Bytes>> packets;
    bool compression = false;

    bool complete() const { return connected && promised != 0 && tasks.size() == promised; }
};

class MiniHost {
public:
    explicit MiniHost(HostEnd& link);

    // Handles device blocks until pred holds; false on time-out.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = KxTest::waitLimit);
    bool waitComplete(uint8_t node) {
        return runUntil([&] { return hasNode(node) && nodes_.at(node).complete(); });
    }
    bool hasNode(uint8_t node) const { return nodes_.count(node) != 0; }
    HostNode& node(uint8_t index) { return nodes_.at(index); }
    const std::vector<std::pair<uint8_t, uint8_t>>& blocks() const { return blocks_; }  // (node, stream)

    // Launch handshake; the answer status (Run or Fail), nullopt when the device stays silent.
    std::optional<TaskStatus> launch(uint8_t node, const TaskId& task,
                                     std::chrono::milliseconds timeout = KxTest::waitLimit);
    void send(uint8_t node, uint8_t stream, ByteView payload);
    void sendPacket(uint8_t node, uint8_t id, ByteView payload) { send(node, FirstDataStream + id, payload); }
    std::optional<std::pair<uint8_t, Bytes>> nextPacket(uint8_t node,
                                                        std::chrono::milliseconds timeout = KxTest::waitLimit);
    void requestCompression(uint8_t node);

    // Property protocol, with the property task running on the node.
    std::string readKey(uint8_t node, uint32_t index);
    std::optional<Bytes> readProperty(uint8_t node, const std::string& key);
    bool writeProperty(uint8_t node, const std::string& key, ByteView value);
    bool deleteProperty(uint8_t node, const std::string& key);
    void allowSystemAccess(uint8_t node);
    // What a host does when a node loads: every key by index, then every value.
    std::vector<std::pair<std::string, Bytes>> loadProperties(uint8_t node);

private:
    void onBlock_(const Block& block);
    void onService_(HostNode& node, uint8_t index, const Block& block);
    bool registered_(uint64_t session) const;
    uint8_t status_(uint8_t node);

    HostEnd& link_;
    BlockCutter cutter_;
    BlockEncoder encoder_;
    std::map<uint8_t, HostNode> nodes_;
    std::vector<std::pair<uint8_t, uint8_t>> blocks_;
    uint64_t nextSession_ = 0x100000001ull;
};

}  // namespace Kestrovanix::Sim::Test
