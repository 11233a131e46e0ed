#pragma once
// A simulated tracker: the device side of the link protocol for one link, independent of
// the transport that carries its bytes.

#include "kestrovanix/sim/BlockCodec.h"
#include "kestrovanix/sim/HostLog.h"
#include "kestrovanix/sim/OutputQueue.h"
#include "kestrovanix/sim/PropertyStore.h"
#include "kestrovanix/sim/Tasks.h"

#include <map>
#include <memory>
#include <optional>

namespace Kestrovanix::Sim {

// The parent a ConnectResponse names instead of the true one.
enum class ParentFault {
    None,
    Unknown,  // a session id the host never gave
    Own,      // the node's own session id
    Foreign,  // NodeConfig::foreignParent, e.g. a node of another link
};

// How a node answers the host's StatusTask {task, Created}.
enum class LaunchFault {
    None,
    Refuse,    // StatusTask {task, Fail}
    Drop,      // no answer at all
    DropIdle,  // no answer to a launch of the idle task; other launches answered as usual
};

struct NodeConfig {
    uint8_t index = 0;              // node index on the link, 0..127
    std::optional<uint8_t> parent;  // node index of the parent on this link; none for a root
    Version version;                // interop version sent in Bind
    std::vector<TaskId> tasks{propertyTaskId(), echoTaskId()};
    PropertyStore properties = PropertyStore::trackerDefaults();

    ParentFault parentFault = ParentFault::None;
    uint64_t foreignParent = 0;
    unsigned faultyResponses = 1;  // how many ConnectResponses carry the parent fault
    bool duplicateSupportedTask = false;
    LaunchFault launchFault = LaunchFault::None;
};

class SimTracker {
public:
    // Nodes are bound in list order; a parent must come before its children.
    explicit SimTracker(std::vector<NodeConfig> nodes);
    ~SimTracker();
    SimTracker(const SimTracker&) = delete;
    SimTracker& operator=(const SimTracker&) = delete;

    // A root at index 0 and its child at index 1.
    static std::vector<NodeConfig> rootAndChild();

    // Transport side. A new link starts from scratch: every root sends Bind; a child binds
    // once its parent has answered the host's Connect.
    void linkUp();
    void hostBytes(ByteView bytes);
    void hostZeroLength();
    void hostClock(ByteView message);
    void linkDown();
    OutputQueue& output() { return output_; }
    // Waits until the host has sent Connect to every root since the last link-up; false when the
    // limit passed first.
    bool awaitRootsConnected(std::chrono::milliseconds limit) const;
    // For this link: a Connect to a root is taken but not answered.
    void leaveRootsUnanswered();
    // For this link: once the host has asked every node for header compression, which it does
    // as a node completes, every node sends Disconnect, children first, and binds no more.
    void leaveOnceComplete();

    // Test side.
    HostLog& log() { return log_; }
    bool waitFor(const HostLog::Predicate& pred, std::chrono::milliseconds timeout) const {
        return log_.waitFor(pred, timeout);
    }
    uint64_t sessionId(uint8_t node) const;  // 0 before the host's Connect
    std::optional<TaskId> runningTask(uint8_t node) const;
    std::optional<Bytes> property(uint8_t node, const std::string& key) const;
    void setProperty(uint8_t node, const std::string& key, Bytes value);
    void setLaunchFault(uint8_t node, LaunchFault fault);

    // A packet of the running task on a declared device-to-host stream.
    void sendTaskPacket(uint8_t node, uint8_t id, ByteView payload);
    // StatusTask {running task, Finished}; the node is idle afterwards.
    void finishTask(uint8_t node);
    void sendDisconnect(uint8_t node);
    void sendBind(uint8_t node);

    // Faults that break the stream on purpose: no checks at all.
    void sendBlock(uint8_t node, uint8_t stream, ByteView payload);
    void sendBytes(ByteView bytes);
    // Bind (interop 4.0.0, ignored by the host) from every index not in use, so that the
    // host meets its 128th distinct node index.
    void fillNodeTable();
    void closeLink();
    void setWriteChunking(size_t bytes, std::chrono::microseconds pause) { output_.setChunking(bytes, pause); }

private:
    struct Node;
    class NodeOutput;

    Node& node_(uint8_t index);
    const Node& node_(uint8_t index) const;
    Node* findNode_(uint8_t index);
    void resetLink_();
    void emit_(Node& node, uint8_t stream, ByteView payload);
    void bind_(Node& node);
    void respond_(Node& node);
    uint64_t parentSession_(const Node& node) const;
    void onBlock_(const Block& block);
    void onService_(Node& node, const Block& block);
    void onFeatureRequest_(Node& node, uint8_t feature);
    void onStatus_(Node& node, const StatusTaskData& status);
    void onLaunch_(Node& node, const TaskId& task);
    void onHostBroadcast_(Node& node, const BroadcastData& record);
    void onTaskPacket_(Node& node, uint8_t id, ByteView payload);
    std::optional<size_t> hostStreamSize_(uint8_t node, uint8_t stream);
    void protocolError_(std::string text);

    mutable std::mutex mutex_;  // guards nodes_, encoder_, cutter_, broken_; taken before the log's and queue's locks
    std::map<uint8_t, std::unique_ptr<Node>> nodes_;
    std::vector<uint8_t> bindOrder_;
    BlockEncoder encoder_;
    BlockCutter cutter_;
    bool broken_ = false;  // the host stream could not be cut; ignored until the next link
    bool leaveOnceComplete_ = false;
    bool leaveRootsUnanswered_ = false;
    OutputQueue output_;
    HostLog log_;
};

}  // namespace Kestrovanix::Sim
