#include "kestrovanix/sim/Tasks.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

constexpr uint8_t StatusAccepted = 0;
constexpr uint8_t StatusRefused = 1;

BroadcastData stream(uint8_t id, uint8_t size, bool hostToDevice, StreamType type = StreamType::Event) {
    return {id, size, 0, hostToDevice, type};
}

TaskLayout propertyLayout() {
    using namespace PropertyMessage;
    return {{stream(Status, 1, false), stream(HeaderAnswer, PropertyHeaderSize, false),
             stream(DataAnswer, PropertyPartSize, false), stream(Key, KeyFieldSize, false)},
            {stream(SetAccessLevel, 1, true), stream(ReadKeyRequest, 4, true), stream(ReadRequest, KeyFieldSize, true),
             stream(Header, PropertyHeaderSize, true), stream(Data, PropertyPartSize, true),
             stream(DeleteRequest, KeyFieldSize, true)}};
}

TaskLayout echoLayout() {
    auto event = [](bool h2d) {
        BroadcastData d = stream(EchoEventId, EchoEventSize, h2d);
        d.completeList = 1u << EchoStateId;  // the event closes the state stream's coalescing
        return d;
    };
    return {{event(false), stream(EchoStateId, EchoStateSize, false, StreamType::State)},
            {event(true), stream(EchoStateId, EchoStateSize, true, StreamType::State)}};
}

// Device to host: the 26 tracking messages (frame start, temperature, gyroscope, four
// accelerometer ranges, 1..8 full points, a new point, 1..8 differences, a skip, a cross).
// Host to device: exposure (9), gyroscope offset (10), image threshold (13).
TaskLayout trackingLayout() {
    constexpr uint8_t sizes[26] = {8,  4,  6, 6, 6, 6, 6,  5,  10, 15, 20, 25, 30,
                                   35, 40, 8, 3, 6, 9, 12, 15, 18, 21, 24, 3,  6};
    TaskLayout layout;
    for (uint8_t id = 0; id < 26; ++id) layout.deviceToHost.push_back(stream(id, sizes[id], false));
    layout.hostToDevice = {stream(9, 4, true), stream(10, 4, true), stream(13, 1, true)};
    return layout;
}

class EchoTask : public TaskBehaviour {
public:
    void onPacket(uint8_t id, ByteView payload, TaskOutput& out) override { out.send(id, payload); }
};

// Packets of a task the simulator only knows by id are logged by the caller and go unanswered.
class SilentTask : public TaskBehaviour {
public:
    void onPacket(uint8_t, ByteView, TaskOutput&) override {}
};

// Device side of the property protocol. Answers are matched by order, so each request gets
// exactly the messages the host awaits. A read of a missing key is answered with an empty
// header so the host does not wait forever. System keys ("sys/...") are written or deleted
// only after the host allowed access with level 0. Deleting a key that is not there is accepted:
// the host asked for the key to be gone, and it is (a box whose exposure setting is negative
// deletes the exposure on every run).
class PropertyTask : public TaskBehaviour {
public:
    explicit PropertyTask(PropertyStore& store) : store_(store) {}

    void onPacket(uint8_t id, ByteView payload, TaskOutput& out) override {
        using namespace PropertyMessage;
        switch (id) {
            case SetAccessLevel:
                systemAccess_ = payload[0] == 0;
                break;
            case ReadKeyRequest:
                out.send(Key, encodeKey(store_.keyAt(getU32(payload, 0))));
                break;
            case ReadRequest:
                read(decodeKey(payload), out);
                break;
            case Header:
                beginWrite(decodeKey(payload.first(KeyFieldSize)), getU32(payload, KeyFieldSize), out);
                break;
            case Data:
                writePart(payload, out);
                break;
            case DeleteRequest:
                remove(decodeKey(payload), out);
                break;
            default:
                break;  // not declared, never delivered
        }
    }

private:
    bool mayChange(const std::string& key) const {
        return !key.empty() && (systemAccess_ || key.rfind("sys/", 0) != 0);
    }

    static void status(TaskOutput& out, bool ok) {
        const uint8_t s = ok ? StatusAccepted : StatusRefused;
        out.send(PropertyMessage::Status, ByteView(&s, 1));
    }

    void read(const std::string& key, TaskOutput& out) {
        const Bytes value = store_.get(key).value_or(Bytes{});
        out.send(PropertyMessage::HeaderAnswer, encodePropertyHeader(key, static_cast<uint32_t>(value.size())));
        for (size_t at = 0; at < value.size(); at += PropertyPartSize) {
            Bytes part(PropertyPartSize, 0);
            std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), std::min(PropertyPartSize, value.size() - at),
                        part.begin());
            out.send(PropertyMessage::DataAnswer, part);
        }
    }

    void beginWrite(std::string key, uint32_t size, TaskOutput& out) {
        writing_ = false;
        if (!mayChange(key)) return status(out, false);
        if (size == 0) {
            store_.set(key, {});
        } else {
            writing_ = true;
            writeKey_ = std::move(key);
            writeSize_ = size;
            writeValue_.clear();
        }
        status(out, true);
    }

    void writePart(ByteView part, TaskOutput& out) {
        if (!writing_) return status(out, false);
        const size_t take = std::min(part.size(), writeSize_ - writeValue_.size());
        writeValue_.insert(writeValue_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
        if (writeValue_.size() == writeSize_) {
            store_.set(writeKey_, std::move(writeValue_));
            writeValue_ = {};
            writing_ = false;
        }
        status(out, true);
    }

    void remove(const std::string& key, TaskOutput& out) {
        const bool allowed = mayChange(key);
        if (allowed) store_.erase(key);
        status(out, allowed);
    }

    PropertyStore& store_;
    bool systemAccess_ = false;
    bool writing_ = false;
    std::string writeKey_;
    size_t writeSize_ = 0;
    Bytes writeValue_;
};

}  // namespace

Bytes encodeKey(std::string_view key) {
    if (key.size() > KeyFieldSize || key.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("property key must be at most 32 bytes without zero bytes: " + std::string(key));
    }
    Bytes field(KeyFieldSize, 0);
    std::copy(key.begin(), key.end(), field.begin());
    return field;
}

std::string decodeKey(ByteView field) {
    if (field.size() != KeyFieldSize) throw std::invalid_argument("key field must be 32 bytes");
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

Bytes encodePropertyHeader(std::string_view key, uint32_t size) {
    Bytes out = encodeKey(key);
    putU32(out, size);
    return out;
}

TaskLayout taskLayout(const TaskId& task) {
    if (task == propertyTaskId()) return propertyLayout();
    if (task == echoTaskId()) return echoLayout();
    if (task == trackingTaskId()) return trackingLayout();
    return {};
}

std::unique_ptr<TaskBehaviour> makeTaskBehaviour(const TaskId& task, PropertyStore& store) {
    if (task == propertyTaskId()) return std::make_unique<PropertyTask>(store);
    if (task == echoTaskId()) return std::make_unique<EchoTask>();
    return std::make_unique<SilentTask>();
}

}  // namespace Kestrovanix::Sim
