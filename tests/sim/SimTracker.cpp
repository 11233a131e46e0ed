/*
 * Plays the device side of a tracker link: host bytes are cut into blocks, logged, and answered
 * with encoded blocks on an output queue that a transport drains. hostBytes feeds the cutter,
 * onBlock_ parts services from task packets, and answers leave through emit_. A node passes
 * through Bind, Connect, launch and Run, and a parent's answer to Connect triggers the Bind of its
 * children. The cutter asks back for stream sizes, so the host must declare a stream by Broadcast
 * before sending data on it. Node state, encoder and cutter are guarded by mutex_, which the
 * private helpers expect to be held.
 */
#include "kestrovanix/sim/SimTracker.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

constexpr uint64_t UnknownSession = 0x0BAD0BAD0BAD0BADull;
constexpr Version IgnoredVersion{4, 0, 0};

}  // namespace

// config and depth outlive a link, so properties and a launch fault set by a test still hold after
// a reconnect.
struct SimTracker::Node {
    NodeConfig config;
    uint8_t depth = 0;

    // Link state, reset with every link.
    bool bound = false;
    uint64_t session = 0;
    unsigned responses = 0;
    bool compression = false;
    // Payload size per data stream position as the host declared it; an empty entry means the
    // cutter has no size for that stream.
    std::array<std::optional<uint8_t>, StreamPositions> hostStreams;
    // Set from the Created answer until the host's matching Run; running takes over from there.
    std::optional<TaskId> launching;
    std::optional<TaskId> running;
    TaskLayout layout;
    // May keep a reference to config.properties, as the property task does, so a Node must stay at
    // its address while this is set.
    std::unique_ptr<TaskBehaviour> behaviour;

    void reset() {
        bound = false;
        session = 0;
        responses = 0;
        compression = false;
        hostStreams = {};
        launching.reset();
        stopTask();
    }

    // Leaves hostStreams alone: packets the host sent before it learned of the end can still be
    // cut, and onTaskPacket_ then logs them as errors.
    void stopTask() {
        running.reset();
        behaviour.reset();
        layout = {};
    }
};

class SimTracker::NodeOutput : public TaskOutput {
public:
    NodeOutput(SimTracker& tracker, Node& node) : tracker_(tracker), node_(node) {}

    void send(uint8_t id, ByteView payload) override {
        // The id is a position in the running layout, and the payload must have exactly the
        // declared size. The exception breaks the link when a behaviour sends from within
        // hostBytes, but reaches the test when it comes from sendTaskPacket.
        const auto& streams = node_.layout.deviceToHost;
        auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.position == id; });
        if (it == streams.end() || it->size != payload.size()) {
            throw std::invalid_argument("task packet " + std::to_string(id) + " of " + std::to_string(payload.size()) +
                                        " bytes is not declared");
        }
        tracker_.emit_(node_, FirstDataStream + id, payload);
    }

private:
    SimTracker& tracker_;
    Node& node_;
};

SimTracker::SimTracker(std::vector<NodeConfig> nodes)
    : cutter_([this](uint8_t node, uint8_t stream) { return hostStreamSize_(node, stream); }) {
    if (nodes.empty()) throw std::invalid_argument("a tracker needs at least one node");
    for (auto& config : nodes) {
        if (config.index >= NodeIndexLimit) throw std::invalid_argument("node index above 127");
        if (nodes_.count(config.index) != 0) throw std::invalid_argument("node index used twice");
        uint8_t depth = 0;
        if (config.parent) {
            auto parent = nodes_.find(*config.parent);
            // Parents first rules out cycles, makes the first node a root, and lets depth be
            // computed in one pass: root 0, child 1, grandchild 2. It also means that bindOrder_
            // read backwards visits children before their parents.
            if (parent == nodes_.end()) throw std::invalid_argument("a parent must be listed before its child");
            depth = static_cast<uint8_t>(parent->second->depth + 1);
        }
        auto node = std::make_unique<Node>();
        node->depth = depth;
        node->config = std::move(config);
        bindOrder_.push_back(node->config.index);
        nodes_.emplace(node->config.index, std::move(node));
    }
}

SimTracker::~SimTracker() = default;

// The child names parent 0, so this relies on a default NodeConfig having index 0 and no parent.
std::vector<NodeConfig> SimTracker::rootAndChild() {
    NodeConfig root;
    NodeConfig child;
    child.index = 1;
    child.parent = 0;
    return {root, child};
}

void SimTracker::linkUp() {
    std::lock_guard lock(mutex_);
    resetLink_();
    // Drops blocks left over from the previous link, which linkDown leaves in the queue. LinkUp is
    // logged before the first Bind goes out, so that awaitRootsConnected can use it as the start
    // of this link.
    output_.clear();
    log_.add(HostMessage::event(HostMessage::Kind::LinkUp));
    for (uint8_t index : bindOrder_) {
        Node& node = *nodes_.at(index);
        if (!node.config.parent) bind_(node);
    }
}

void SimTracker::linkDown() {
    std::lock_guard lock(mutex_);
    resetLink_();
    log_.add(HostMessage::event(HostMessage::Kind::LinkDown));
}

// Also clears the two leave flags, so a test has to set them after linkUp for them to act on that
// link.
void SimTracker::resetLink_() {
    for (auto& [index, node] : nodes_) node->reset();
    encoder_.reset();
    cutter_.reset();
    broken_ = false;
    leaveOnceComplete_ = false;
    leaveRootsUnanswered_ = false;
}

bool SimTracker::awaitRootsConnected(std::chrono::milliseconds limit) const {
    std::vector<uint8_t> roots;
    {
        // The lock is released before the wait below: hostBytes needs it to log the very Connect
        // being waited for.
        std::lock_guard lock(mutex_);
        for (const auto& [index, node] : nodes_) {
            if (!node->config.parent) roots.push_back(index);
        }
    }
    return log_.waitFor(
        [&](const HostLog::Messages& log) {
            // Searching from the newest entry back to the last LinkUp keeps a Connect of an
            // earlier link from counting. Without a LinkUp the whole log is searched.
            const auto linkUp = std::find_if(log.rbegin(), log.rend(),
                                             [](const HostMessage& m) { return m.kind == HostMessage::Kind::LinkUp; });
            return std::all_of(roots.begin(), roots.end(), [&](uint8_t root) {
                return std::any_of(log.rbegin(), linkUp, [&](const HostMessage& m) {
                    return m.isService(ServiceId::Connect) && m.node == root;
                });
            });
        },
        limit);
}

void SimTracker::leaveRootsUnanswered() {
    std::lock_guard lock(mutex_);
    leaveRootsUnanswered_ = true;
}

void SimTracker::leaveOnceComplete() {
    std::lock_guard lock(mutex_);
    leaveOnceComplete_ = true;
}

void SimTracker::hostBytes(ByteView bytes) {
    std::lock_guard lock(mutex_);
    // Once broken, further input is dropped until resetLink_ clears the flag for a new link.
    if (broken_) return;
    try {
        cutter_.feed(bytes, [this](const Block& block) { onBlock_(block); });
    } catch (const std::exception& e) {
        // The stream has no resynchronisation point: give up on this link, as a tracker would.
        broken_ = true;
        protocolError_(e.what());
        output_.requestClose();
    }
}

void SimTracker::hostZeroLength() {
    log_.add(HostMessage::event(HostMessage::Kind::ZeroLength));
}

void SimTracker::hostClock(ByteView message) {
    HostMessage m = HostMessage::event(HostMessage::Kind::Clock);
    m.payload.assign(message.begin(), message.end());
    log_.add(std::move(m));
}

// Logs and lets the link go on; an error that must end the link is thrown instead and caught in
// hostBytes.
void SimTracker::protocolError_(std::string text) {
    log_.add(HostMessage::event(HostMessage::Kind::ProtocolError, std::move(text)));
}

SimTracker::Node* SimTracker::findNode_(uint8_t index) {
    auto it = nodes_.find(index);
    return it == nodes_.end() ? nullptr : it->second.get();
}

SimTracker::Node& SimTracker::node_(uint8_t index) {
    Node* node = findNode_(index);
    if (node == nullptr) throw std::invalid_argument("no node with index " + std::to_string(index));
    return *node;
}

const SimTracker::Node& SimTracker::node_(uint8_t index) const {
    return const_cast<SimTracker*>(this)->node_(index);
}

std::optional<size_t> SimTracker::hostStreamSize_(uint8_t node, uint8_t stream) {
    Node* n = findNode_(node);
    // A stream below FirstDataStream wraps to a huge position, so the one range check covers both
    // ends.
    const size_t position = stream - FirstDataStream;
    if (n == nullptr || position >= StreamPositions) return std::nullopt;
    return n->hostStreams[position];
}

// The encoder carries header state from one block to the next, so blocks must be queued in the
// order they were encoded; holding mutex_ across both steps ensures it.
void SimTracker::emit_(Node& node, uint8_t stream, ByteView payload) {
    Bytes block;
    encoder_.append(block, node.config.index, stream, payload, node.compression);
    output_.push(block);
}

void SimTracker::bind_(Node& node) {
    emit_(node, ServiceId::Bind, BindData{node.config.version, node.depth}.encode());
    node.bound = true;
}

uint64_t SimTracker::parentSession_(const Node& node) const {
    // respond_ counts a response after building it: with faultyResponses 2, the counts 0 and 1
    // give a faulty parent and the third response carries the real one.
    if (node.responses < node.config.faultyResponses) {
        switch (node.config.parentFault) {
            case ParentFault::Unknown:
                return UnknownSession;
            case ParentFault::Own:
                return node.session;
            case ParentFault::Foreign:
                return node.config.foreignParent;
            case ParentFault::None:
                break;
        }
    }
    return node.config.parent ? nodes_.at(*node.config.parent)->session : NoParent;
}

void SimTracker::respond_(Node& node) {
    const auto& tasks = node.config.tasks;
    ConnectResponseData response{node.session, parentSession_(node), static_cast<uint32_t>(tasks.size())};
    emit_(node, ServiceId::ConnectResponse, response.encode());
    ++node.responses;
    for (size_t i = 0; i < tasks.size(); ++i) {
        emit_(node, ServiceId::SupportedTask, tasks[i].bytes);
        // Repeats the first task only, while the count in the response stays at the real number of
        // tasks.
        if (i == 0 && node.config.duplicateSupportedTask) emit_(node, ServiceId::SupportedTask, tasks[i].bytes);
    }
    for (uint8_t index : bindOrder_) {
        Node& child = *nodes_.at(index);
        // Binds direct children; grandchildren follow when the child answers its own Connect. The
        // bound check keeps a repeated Connect from binding a child twice.
        if (child.config.parent == node.config.index && !child.bound) bind_(child);
    }
}

void SimTracker::onBlock_(const Block& block) {
    // Logged before any check, so a test also sees blocks that are rejected below.
    log_.add(HostMessage::block(block.node, block.stream, block.payload));

    Node* node = findNode_(block.node);
    if (node == nullptr)
        return protocolError_("block for node index " + std::to_string(block.node) + " that does not exist");
    if (block.stream <= ServiceId::Last) return onService_(*node, block);
    onTaskPacket_(*node, static_cast<uint8_t>(block.stream - FirstDataStream), block.payload);
}

void SimTracker::onService_(Node& node, const Block& block) {
    switch (block.stream) {
        case ServiceId::Connect:
            if (!node.bound) return protocolError_("Connect for an unbound node");
            // Returns before the session is stored, so the root keeps session 0 and its children
            // stay unbound.
            if (leaveRootsUnanswered_ && !node.config.parent) return;
            // Must precede respond_, which echoes this session and binds children that will report
            // it as their parent's.
            node.session = ConnectData::decode(block.payload).sessionId;
            return respond_(node);
        case ServiceId::StatusTask:
            return onStatus_(node, StatusTaskData::decode(block.payload));
        case ServiceId::Broadcast:
            return onHostBroadcast_(node, BroadcastData::decode(block.payload));
        case ServiceId::FeatureRequest:
            return onFeatureRequest_(node, block.payload[0]);
        default:
            return protocolError_(std::string("host sent ") + serviceName(block.stream));
    }
}

void SimTracker::onFeatureRequest_(Node& node, uint8_t feature) {
    if (feature == FeatureHeaderCompression) node.compression = true;
    // Counts every configured node, connected or not, so the departure is set off by the request
    // of the last node to turn compression on.
    const bool allComplete =
        std::all_of(nodes_.begin(), nodes_.end(), [](const auto& entry) { return entry.second->compression; });
    if (!leaveOnceComplete_ || !allComplete) return;
    leaveOnceComplete_ = false;
    // Children leave before their parents. Each Disconnect is emitted before the reset, which
    // would clear the compression flag its header is encoded with.
    for (auto index = bindOrder_.rbegin(); index != bindOrder_.rend(); ++index) {
        Node& leaving = *nodes_.at(*index);
        emit_(leaving, ServiceId::Disconnect, {});
        leaving.reset();
    }
}

void SimTracker::onStatus_(Node& node, const StatusTaskData& status) {
    switch (static_cast<TaskStatus>(status.status)) {
        case TaskStatus::Created:
            // Sizes declared for the previous task must not be used to cut data of the next one,
            // even if the launch is then dropped.
            node.hostStreams = {};
            if (node.config.launchFault == LaunchFault::Drop) return;
            if (node.config.launchFault == LaunchFault::DropIdle && status.task == idleTaskId()) return;
            onLaunch_(node, status.task);
            return;
        case TaskStatus::Run:
            // An empty launching differs from any task, so a second Run or a Run after a refused
            // launch also ends here.
            if (node.launching != status.task)
                return protocolError_("Run for a task not launched: " + status.task.text());
            node.launching.reset();
            node.running = status.task;
            node.behaviour = makeTaskBehaviour(status.task, node.config.properties);
            return;
        default:
            return protocolError_("host sent task status " + std::to_string(status.status));
    }
}

void SimTracker::onLaunch_(Node& node, const TaskId& task) {
    const auto& tasks = node.config.tasks;
    // The idle task can be launched without being listed in the config.
    const bool supported = task == idleTaskId() || std::find(tasks.begin(), tasks.end(), task) != tasks.end();
    if (!supported || node.config.launchFault == LaunchFault::Refuse) {
        emit_(node, ServiceId::StatusTask, StatusTaskData{task, uint8_t(TaskStatus::Fail)}.encode());
        return;
    }
    // Has to come before the layout is set, because stopTask clears it. The new task gets its
    // behaviour only when the host answers with Run.
    node.stopTask();
    node.layout = taskLayout(task);
    node.launching = task;
    emit_(node, ServiceId::StatusTask, StatusTaskData{task, uint8_t(TaskStatus::Created)}.encode());
    for (const auto& s : node.layout.deviceToHost) emit_(node, ServiceId::Broadcast, s.encode());
    for (const auto& s : node.layout.hostToDevice) emit_(node, ServiceId::Broadcast, s.encode());
    emit_(node, ServiceId::StatusTask, StatusTaskData{task, uint8_t(TaskStatus::Run)}.encode());
}

void SimTracker::onHostBroadcast_(Node& node, const BroadcastData& record) {
    if (record.hostToDevice) return protocolError_("host Broadcast with the host-to-device bit set");
    if (record.position >= StreamPositions) {
        // Without a size the following data cannot be cut.
        throw std::runtime_error("host Broadcast for position " + std::to_string(record.position));
    }
    const auto& streams = node.layout.hostToDevice;
    auto it =
        std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.position == record.position; });
    if (it == streams.end() || it->size != record.size || it->type != record.type) {
        protocolError_("host declared stream " + std::to_string(record.position) + " of " +
                       std::to_string(record.size) + " bytes that the task does not declare");
    }
    // Stored even after a mismatch, since the host will send blocks of its own size: if the task
    // declares 4 bytes and the host 6, cutting by 4 would lose the block boundaries.
    node.hostStreams[record.position] = record.size;
}

void SimTracker::onTaskPacket_(Node& node, uint8_t id, ByteView payload) {
    if (!node.behaviour) return protocolError_("task packet " + std::to_string(id) + " while no task runs");
    NodeOutput out(*this, node);
    node.behaviour->onPacket(id, payload, out);
}

uint64_t SimTracker::sessionId(uint8_t node) const {
    std::lock_guard lock(mutex_);
    return node_(node).session;
}

std::optional<TaskId> SimTracker::runningTask(uint8_t node) const {
    std::lock_guard lock(mutex_);
    return node_(node).running;
}

std::optional<Bytes> SimTracker::property(uint8_t node, const std::string& key) const {
    std::lock_guard lock(mutex_);
    return node_(node).config.properties.get(key);
}

// A running property task works on this same store, so its next read returns the new value.
void SimTracker::setProperty(uint8_t node, const std::string& key, Bytes value) {
    std::lock_guard lock(mutex_);
    node_(node).config.properties.set(key, std::move(value));
}

void SimTracker::setLaunchFault(uint8_t node, LaunchFault fault) {
    std::lock_guard lock(mutex_);
    node_(node).config.launchFault = fault;
}

void SimTracker::sendTaskPacket(uint8_t node, uint8_t id, ByteView payload) {
    std::lock_guard lock(mutex_);
    Node& n = node_(node);
    if (!n.running) throw std::logic_error("no task runs on node " + std::to_string(node));
    NodeOutput(*this, n).send(id, payload);
}

void SimTracker::finishTask(uint8_t node) {
    std::lock_guard lock(mutex_);
    Node& n = node_(node);
    if (!n.running) throw std::logic_error("no task runs on node " + std::to_string(node));
    // Emitted first, as stopTask clears the running id used here.
    emit_(n, ServiceId::StatusTask, StatusTaskData{*n.running, uint8_t(TaskStatus::Finished)}.encode());
    n.stopTask();
}

void SimTracker::sendDisconnect(uint8_t node) {
    std::lock_guard lock(mutex_);
    Node& n = node_(node);
    emit_(n, ServiceId::Disconnect, {});
    // The node is now unbound, so a Connect is refused until sendBind or the parent's next Connect
    // answer binds it again.
    n.reset();
}

void SimTracker::sendBind(uint8_t node) {
    std::lock_guard lock(mutex_);
    bind_(node_(node));
}

// Writes a plain header and skips the size and state checks, so a test can send malformed blocks.
// sendBytes takes the lock.
void SimTracker::sendBlock(uint8_t node, uint8_t stream, ByteView payload) {
    Bytes block{node, stream};
    block.insert(block.end(), payload.begin(), payload.end());
    sendBytes(block);
}

void SimTracker::sendBytes(ByteView bytes) {
    std::lock_guard lock(mutex_);
    encoder_.reset();  // the next header must be a full one again
    output_.push(bytes);
}

void SimTracker::fillNodeTable() {
    std::lock_guard lock(mutex_);
    Bytes blocks;
    const Bytes bind = BindData{IgnoredVersion, 0}.encode();
    for (unsigned index = 0; index < NodeIndexLimit; ++index) {
        // Skips configured indices. The others get a Bind but no Node, so a host block for them is
        // logged as a protocol error.
        if (nodes_.count(static_cast<uint8_t>(index)) == 0) {
            encoder_.append(blocks, static_cast<uint8_t>(index), ServiceId::Bind, bind, false);
        }
    }
    output_.push(blocks);
}

void SimTracker::closeLink() {
    output_.requestClose();
}

}  // namespace Kestrovanix::Sim
