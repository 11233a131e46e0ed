#pragma once
// The device tasks the simulator runs: their stream layouts and their behaviour.

#include "kestrovanix/sim/PropertyStore.h"
#include "kestrovanix/sim/Wire.h"

#include <memory>

namespace Kestrovanix::Sim {

// Streams a task declares when it is launched.
struct TaskLayout {
    std::vector<BroadcastData> deviceToHost;
    std::vector<BroadcastData> hostToDevice;
};

// What a running task may do towards the host.
class TaskOutput {
public:
    virtual ~TaskOutput() = default;
    // A packet on a declared device-to-host stream; throws std::invalid_argument otherwise.
    virtual void send(uint8_t id, ByteView payload) = 0;
};

class TaskBehaviour {
public:
    virtual ~TaskBehaviour() = default;
    // One host-to-device packet of a declared stream (size already checked).
    virtual void onPacket(uint8_t id, ByteView payload, TaskOutput& out) = 0;
};

namespace PropertyMessage {
// Host to device.
constexpr uint8_t SetAccessLevel = 0;
constexpr uint8_t ReadKeyRequest = 1;
constexpr uint8_t ReadRequest = 2;
constexpr uint8_t Header = 3;
constexpr uint8_t Data = 4;
constexpr uint8_t DeleteRequest = 5;
// Device to host.
constexpr uint8_t Status = 0;
constexpr uint8_t HeaderAnswer = 1;
constexpr uint8_t DataAnswer = 2;
constexpr uint8_t Key = 3;
}  // namespace PropertyMessage

constexpr size_t KeyFieldSize = 32;
constexpr size_t PropertyHeaderSize = 36;
constexpr size_t PropertyPartSize = 128;

// Key field: the key's bytes, one zero byte after a shorter key, zeros after that.
Bytes encodeKey(std::string_view key);
// The bytes up to the first zero, or all 32.
std::string decodeKey(ByteView field);
Bytes encodePropertyHeader(std::string_view key, uint32_t size);

// Layout of a task id: the idle task declares nothing; unknown ids too.
TaskLayout taskLayout(const TaskId& task);

// Echo task: one Event and one State stream each way; every host packet comes back on the
// device stream of the same id.
constexpr uint8_t EchoEventId = 0;
constexpr uint8_t EchoStateId = 1;
constexpr uint8_t EchoEventSize = 16;
constexpr uint8_t EchoStateSize = 8;

// The behaviour of a launched task. store is the node's property store (outlives the task).
std::unique_ptr<TaskBehaviour> makeTaskBehaviour(const TaskId& task, PropertyStore& store);

}  // namespace Kestrovanix::Sim
