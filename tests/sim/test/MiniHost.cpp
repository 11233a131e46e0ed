/*
 * Plays the host's part of the link protocol on the caller's thread. Received bytes are handled
 * only inside runUntil, which feeds them to the cutter; each block it cuts updates the state of
 * its node, and the caller's predicate looks at that state. Service blocks drive binding,
 * connecting and launching, while data blocks queue up as packets. The property calls send a
 * request and then take its answers from that queue, so they need a connected node whose task is
 * running.
 */
#include "MiniHost.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace Kestrovanix::Sim::Test {

TcpEnd::TcpEnd(const std::string& address, uint16_t port) {
    sockaddr_in sa = loopbackAddress(address, port);
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_) throwErrno("socket");
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throwErrno("connect");
}

void TcpEnd::write(ByteView bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as a failure too.
    if (::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        throwErrno("send");
    }
}

// nullopt has two meanings here: after a time-out peerClosed_ is still false, while an end of
// stream or a receive error sets it for good and later calls return at once.
std::optional<Bytes> TcpEnd::read(std::chrono::milliseconds timeout) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (peerClosed_ || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buffer(4096);
    ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) {
        peerClosed_ = true;
        return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

MiniHost::MiniHost(HostEnd& link)
    : link_(link), cutter_([this](uint8_t node, uint8_t stream) -> std::optional<size_t> {
          auto it = nodes_.find(node);
          // A stream below the first data stream wraps to a huge position, so the one range check
          // refuses it as well: stream 3 gives 3 - 16 = -13, far above StreamPositions as a
          // size_t.
          const size_t position = stream - FirstDataStream;
          if (it == nodes_.end() || position >= StreamPositions) return std::nullopt;
          return it->second.readSizes[position];
      }) {}

// The predicate is tested before the first read, so state that already holds needs no traffic. It
// is tested again after each chunk, not each block, so several blocks may have been handled by the
// time it is seen to hold.
bool MiniHost::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        // Short reads of at most 50 ms, cut to what is left before the deadline.
        auto chunk = link_.read(std::min<std::chrono::milliseconds>(left, 50ms));
        if (chunk) cutter_.feed(*chunk, [this](const Block& b) { onBlock_(b); });
    }
    return true;
}

void MiniHost::send(uint8_t node, uint8_t stream, ByteView payload) {
    Bytes block;
    // Indexing creates an entry for a node not seen before, so hasNode is true after a send as
    // well.
    encoder_.append(block, node, stream, payload, nodes_[node].compression);
    link_.write(block);
}

void MiniHost::requestCompression(uint8_t node) {
    const uint8_t feature = FeatureHeaderCompression;
    // The flag lasts until a Bind or Disconnect replaces the node's state.
    nodes_[node].compression = true;  // the request itself may already travel compressed
    send(node, ServiceId::FeatureRequest, ByteView(&feature, 1));
}

bool MiniHost::registered_(uint64_t session) const {
    for (const auto& [index, n] : nodes_) {
        if (n.session == session && n.complete()) return true;
    }
    return false;
}

void MiniHost::onBlock_(const Block& block) {
    // Logged before dispatch, so blocks that onService_ ignores appear in blocks() too.
    blocks_.emplace_back(block.node, block.stream);
    HostNode& node = nodes_[block.node];
    if (block.stream <= ServiceId::Last) return onService_(node, block.node, block);
    if (!node.connected) throw std::runtime_error("data before connect");
    // Packets are stored under their stream position, the same number sendPacket takes as id.
    node.packets.emplace_back(block.stream - FirstDataStream, Bytes(block.payload.begin(), block.payload.end()));
}

void MiniHost::onService_(HostNode& node, uint8_t index, const Block& block) {
    switch (block.stream) {
        case ServiceId::Bind: {
            if (BindData::decode(block.payload).version.major != 5) return;
            // A new Bind discards everything known of the node, connectsSent included, so the
            // count starts again at 1. The entry is overwritten in place, which keeps references
            // held by launch and nextPacket valid.
            node = HostNode{};
            // Sessions count up from 0x100000001, so an answer holding only the low 32 bits would
            // not match.
            node.session = nextSession_++;
            ++node.connectsSent;
            return send(index, ServiceId::Connect, ConnectData{node.session}.encode());
        }
        case ServiceId::ConnectResponse: {
            auto r = ConnectResponseData::decode(block.payload);
            // A child may answer before its parent has listed all its tasks. The Connect is then
            // repeated with the same session, until the parent is complete.
            if (r.parentSessionId != NoParent && !registered_(r.parentSessionId)) {
                ++node.connectsSent;
                return send(index, ServiceId::Connect, ConnectData{node.session}.encode());
            }
            node.connected = r.sessionId == node.session;
            node.parent = r.parentSessionId;
            node.promised = r.taskCount;
            return;
        }
        case ServiceId::SupportedTask: {
            auto id = TaskId::fromBytes(block.payload);
            // Repeated ids and ids beyond the promised count are dropped, because complete() needs
            // the two numbers to be equal.
            if (node.connected && node.tasks.size() < node.promised &&
                std::find(node.tasks.begin(), node.tasks.end(), id) == node.tasks.end()) {
                node.tasks.push_back(id);
            }
            return;
        }
        case ServiceId::StatusTask: {
            auto s = StatusTaskData::decode(block.payload);
            // Read sizes belong to the running task. Once it is in another state they are cleared,
            // and data streams have no length until Broadcast records declare them again.
            if (s.status != uint8_t(TaskStatus::Run)) node.readSizes = {};
            node.status = s;
            return;
        }
        case ServiceId::Broadcast: {
            auto b = BroadcastData::decode(block.payload);
            // Records for the host's own writing are kept for launch to echo; the others tell the
            // cutter how long the device's packets are. A position out of range throws.
            if (b.hostToDevice) {
                node.writeList.push_back(b);
            } else {
                node.readSizes.at(b.position) = b.size;
            }
            return;
        }
        case ServiceId::Disconnect:
            // The entry stays in the map with empty state, so hasNode remains true.
            node = HostNode{};
            return;
        default:
            return;
    }
}

std::optional<TaskStatus> MiniHost::launch(uint8_t index, const TaskId& task, std::chrono::milliseconds timeout) {
    HostNode& node = nodes_.at(index);
    // Cleared before the request goes out, so that an answer from an earlier launch cannot be
    // taken for this one.
    node.status.reset();
    node.writeList.clear();
    send(index, ServiceId::StatusTask, StatusTaskData{task, uint8_t(TaskStatus::Created)}.encode());
    auto answered = [&] {
        return node.status && node.status->task == task && node.status->status != uint8_t(TaskStatus::Created);
    };
    if (!runUntil(answered, timeout)) return std::nullopt;
    auto status = static_cast<TaskStatus>(node.status->status);
    // Any answer but Run ends the handshake here, with nothing confirmed to the device.
    if (status != TaskStatus::Run) return status;
    // Each record is a copy, so writeList keeps what the device sent. The records go back before
    // the final Run.
    for (auto record : node.writeList) {
        record.hostToDevice = false;
        record.completeList = 0;
        send(index, ServiceId::Broadcast, record.encode());
    }
    send(index, ServiceId::StatusTask, StatusTaskData{task, uint8_t(TaskStatus::Run)}.encode());
    return status;
}

// Takes the oldest queued packet, waiting only if there is none. A packet left unread would be
// taken for the answer to the next request.
std::optional<std::pair<uint8_t, Bytes>> MiniHost::nextPacket(uint8_t index, std::chrono::milliseconds timeout) {
    HostNode& node = nodes_.at(index);
    if (!runUntil([&] { return !node.packets.empty(); }, timeout)) return std::nullopt;
    auto packet = std::move(node.packets.front());
    node.packets.pop_front();
    return packet;
}

// Zero means success. Silence or a different packet throws, so a refusal by the device is not
// confused with a broken exchange.
uint8_t MiniHost::status_(uint8_t node) {
    auto packet = nextPacket(node);
    if (!packet || packet->first != PropertyMessage::Status) throw std::runtime_error("no status answer");
    return packet->second.at(0);
}

std::string MiniHost::readKey(uint8_t node, uint32_t index) {
    Bytes request;
    putU32(request, index);
    sendPacket(node, PropertyMessage::ReadKeyRequest, request);
    auto packet = nextPacket(node);
    if (!packet || packet->first != PropertyMessage::Key) throw std::runtime_error("no key answer");
    return decodeKey(packet->second);
}

std::optional<Bytes> MiniHost::readProperty(uint8_t node, const std::string& key) {
    sendPacket(node, PropertyMessage::ReadRequest, encodeKey(key));
    auto header = nextPacket(node);
    if (!header || header->first != PropertyMessage::HeaderAnswer) return std::nullopt;
    // The size follows the fixed-length key field in the header answer.
    const uint32_t size = getU32(header->second, KeyFieldSize);
    Bytes value;
    while (value.size() < size) {
        auto part = nextPacket(node);
        if (!part || part->first != PropertyMessage::DataAnswer) return std::nullopt;
        // Only the bytes still wanted are taken from a part: a value one byte longer than
        // PropertyPartSize needs two parts, and one byte of the second. A size of 0 reads no part.
        const size_t take = std::min<size_t>(PropertyPartSize, size - value.size());
        value.insert(value.end(), part->second.begin(), part->second.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return value;
}

bool MiniHost::writeProperty(uint8_t node, const std::string& key, ByteView value) {
    sendPacket(node, PropertyMessage::Header, encodePropertyHeader(key, static_cast<uint32_t>(value.size())));
    // The header and each part are acknowledged before the next is sent; the first refusal stops
    // the transfer.
    if (status_(node) != 0) return false;
    for (size_t at = 0; at < value.size(); at += PropertyPartSize) {
        // Parts have a fixed length, so the last one is filled up with zeros; the size in the
        // header tells where the value ends.
        Bytes part(PropertyPartSize, 0);
        std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), std::min(PropertyPartSize, value.size() - at),
                    part.begin());
        sendPacket(node, PropertyMessage::Data, part);
        if (status_(node) != 0) return false;
    }
    return true;
}

bool MiniHost::deleteProperty(uint8_t node, const std::string& key) {
    sendPacket(node, PropertyMessage::DeleteRequest, encodeKey(key));
    return status_(node) == 0;
}

void MiniHost::allowSystemAccess(uint8_t node) {
    const uint8_t level = 0;
    // No answer is awaited here, unlike the write and delete requests.
    sendPacket(node, PropertyMessage::SetAccessLevel, ByteView(&level, 1));
}

std::vector<std::pair<std::string, Bytes>> MiniHost::loadProperties(uint8_t node) {
    std::vector<std::string> keys;
    // The number of keys is not known beforehand; an empty key marks the end of the list.
    for (uint32_t i = 0;; ++i) {
        std::string key = readKey(node, i);
        if (key.empty()) break;
        keys.push_back(key);
    }
    std::vector<std::pair<std::string, Bytes>> properties;
    for (const auto& key : keys) {
        auto value = readProperty(node, key);
        if (!value) throw std::runtime_error("no value for " + key);
        properties.emplace_back(key, *value);
    }
    return properties;
}

}  // namespace Kestrovanix::Sim::Test
