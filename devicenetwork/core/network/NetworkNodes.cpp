// The INetwork operations of a network: node state, cached properties and task starts.
// Polling clients get no error codes from task starts and state queries: those answer empty
// results and log the cause.

#include <kestrovanix/devicenetwork/network/Network.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/BlockingIOStream.h>
#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>
#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace Kestrovanix::DeviceNetwork {

using InterfaceContract::ObjectPtr;
using PropertyCotask = Tasks::Default::PropertyManager::Cotask;

namespace {

constexpr NodeStatus Idle = 0;
constexpr NodeStatus TaskRunning = 1;
constexpr NodeStatus Invalid = 2;
// A negative answer meaning that there is no clock value to report.
constexpr float NoClock = -1.0f;

// What a node operation does with a failed look-up once it is logged.
enum class OnFailure { Answer, Raise };

// The one look-up, catch, log and return of the node operations: the result of look, or, when
// it throws, the error "<prefix><errorLabel><what>" for a standard exception ("<prefix>Unknown
// Error" for any other) and then the exception again (Raise) or an empty result (Answer).
// onOther is onStandard unless given. prefix is formatted on failure only.
template <class Look, class Prefix>
auto lookUpNode(Look&& look, Prefix&& prefix, std::string_view errorLabel, OnFailure onStandard,
                std::optional<OnFailure> onOther = std::nullopt) -> decltype(look()) {
    // The final return gives an empty value of look's own type: a null device, an empty string, a
    // zero handle or nullopt. Callers that choose Answer must be able to tell that from a real
    // result.
    try {
        return look();
    } catch (const std::exception& e) {
        Log::getLogger()->error("{}{}{}", prefix(), errorLabel, e.what());
        // Rethrows the original exception with its type intact, after it has been logged.
        if (onStandard == OnFailure::Raise) throw;
    } catch (...) {
        Log::getLogger()->error("{}Unknown Error", prefix());
        if (onOther.value_or(onStandard) == OnFailure::Raise) throw;
    }
    return {};
}

}  // namespace

void Network::getUpdateId(uint32_t& id) {
    id = _deviceBox->getUpdateId();
}

void Network::getCurrentTime(uint64_t& nanoseconds) {
    // Wall-clock time, which jumps when the system time is set, so differences between two
    // readings are not dependable durations.
    nanoseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void Network::getDeviceFilter(IDeviceFilter& filter) {
    filter = _deviceFilter;
}

void Network::getNodes(std::vector<NodeHandle>& nodes) {
    nodes = _deviceBox->getNodes();
}

// Either a current task or an owner is enough to make the node busy. The answer holds for the
// moment only, unless the caller has the node's taskStartLock, as _startTask does.
bool Network::_isBusy(const DevicePtr& device) const {
    const auto tasks = DeviceTasks::of(*device);
    return tasks->hasCurrentTask() || tasks->hasOwner();
}

void Network::nodeGetStatus(NodeHandle handle, NodeStatus& status) {
    // Set first, so that a zero handle and a failed look-up both end as Invalid without an
    // exception.
    status = Invalid;
    if (handle == 0) return;
    const DevicePtr device =
        lookUpNode([&] { return _deviceBox->getDevice(handle); },
                   [&] { return fmt::format("GetStatus Node {} ", handle); }, "Error ", OnFailure::Answer);
    if (device) status = _isBusy(device) ? TaskRunning : Idle;
}

// A value is given for a node without a parent whose path is that of a listed USB link. Child
// nodes, nodes on TCP links and USB links that have no clock bound yet all get NoClock. A standard
// exception from the parent look-up passes through to the caller.
void Network::nodeGetCurrentOutofsyncTime(NodeHandle handle, float& seconds) {
    NodeHandle parent = 0;
    nodeGetParent(handle, parent);
    if (parent != 0) {
        seconds = NoClock;
        return;
    }
    std::string path;
    nodeGetPhysicalPath(handle, path);
    // Taken after both node look-ups, so _listMutex is not held while they run.
    std::lock_guard lock(_listMutex);
    for (const auto& device : _usbDevices) {
        if (device->getPath() != path) continue;
        seconds = device->transmitter().clockBound().value_or(NoClock);
        return;
    }
    seconds = NoClock;
}

void Network::nodeIsTaskSupported(NodeHandle handle, const InterfaceID& task, InterfaceContract::LongBool& supported) {
    supported = false;
    if (handle == 0) return;
    // The optional separates a failed look-up, which is nullopt, from a node that lists no tasks,
    // which is an empty vector. The debug line at the end is reached by the failure alone.
    const auto tasks = lookUpNode([&] { return std::optional(_deviceBox->getDevice(handle)->supportedTasks()); },
                                  [&] { return fmt::format("nodeIsTaskSupported {} {} ", handle, task); },
                                  "Error = ", OnFailure::Answer);
    if (tasks) {
        supported = std::find(tasks->begin(), tasks->end(), task) != tasks->end();
        return;
    }
    Log::getLogger()->debug("Node {} is not supported {} task ", handle, task);
}

// The one look-up here with a split policy: a standard exception is logged and thrown on, while
// any other is logged and answered with parent 0.
void Network::nodeGetParent(NodeHandle handle, NodeHandle& parent) {
    parent = lookUpNode([&] { return _deviceBox->getParentId(handle); },
                        [&] { return fmt::format("GetParent node {} ", handle); }, "Error = ", OnFailure::Raise,
                        OnFailure::Answer);
}

void Network::nodeGetPhysicalPath(NodeHandle handle, std::string& path) {
    path = lookUpNode([&] { return _deviceBox->getDevice(handle)->getPhysicalPath(); },
                      [&] { return fmt::format("GetPhysicalPath Node {} ", handle); }, "Error ", OnFailure::Answer);
}

// Finds the link that carries a node by comparing physical paths, USB links first. The returned
// pointer shares ownership and is taken under _listMutex, so the cleanup thread cannot release the
// link between the match and the share. No match throws, which nodeStartTask logs.
Network::OwnerPtr Network::_findLink(const std::string& path) {
    std::lock_guard lock(_listMutex);
    for (const auto& device : _usbDevices) {
        if (device->getPath() == path) return OwnerPtr::share(device.get());
    }
    for (const auto& link : _tcpDevices) {
        if (link.device->getPath() == path) return OwnerPtr::share(link.device.get());
    }
    throw std::runtime_error("Not found transmitter for selected node");
}

// Answers an empty receiver when the node is busy or the task refuses to start, and throws when
// the node or its link is not found; nodeStartTask turns both into an empty writer.
Interop::IDataReceiver Network::_startTask(NodeHandle handle, const InterfaceID& task,
                                           const Interop::IDataReceiver& receiver) {
    Log::getLogger()->debug("Request Launch {} at {} Node", task, handle);
    const DevicePtr device = _deviceBox->getDevice(handle);
    const auto tasks = DeviceTasks::of(*device);
    // Held from the busy check to the end of the start, so two clients starting on the same node
    // cannot both find it idle.
    std::lock_guard start(tasks->taskStartLock());
    if (_isBusy(device)) {
        Log::getLogger()->error("Node {} is busy.", handle);
        return {};
    }
    // The link is the task's owner: it stays alive while the task runs.
    OwnerPtr link = _findLink(device->getPhysicalPath());
    Interop::IDataReceiver writer = tasks->startTask(task, receiver, std::move(link));
    if (!writer) {
        Log::getLogger()->error("Can't start task {} on {} Node ", task, handle);
        return {};
    }
    Log::getLogger()->info("Launched task {} on {} Node", task, handle);
    return writer;
}

// The writer is emptied first and set by a successful start alone, so it is the one sign of
// success: a null receiver, an unsupported task, a busy node and a thrown error all leave it
// empty.
void Network::nodeStartTask(NodeHandle handle, const InterfaceID& task, const Interop::IDataReceiver& receiver,
                            Interop::IDataReceiver& writer) {
    writer = Interop::IDataReceiver();
    if (!receiver) return;
    InterfaceContract::LongBool supported;
    // An unknown or zero handle also answers false here, so those calls end before any start is
    // tried.
    nodeIsTaskSupported(handle, task, supported);
    if (!static_cast<bool>(supported)) return;
    try {
        writer = _startTask(handle, task, receiver);
    } catch (const std::exception& e) {
        Log::getLogger()->error("Launch task {} on {} Node Error {}", task, handle, e.what());
    } catch (...) {
        Log::getLogger()->error("Launch task {} on {} Node Unknown Error", task, handle);
    }
}

// Joins the two directions of a task into one blocking stream. The stream has to exist before the
// start, since it is the task's receiver, while the writer comes out of the start and is set
// afterwards. On failure the connection stays empty.
void Network::nodeStartTask2(NodeHandle handle, const InterfaceID& task, ISynchronousConnection& connection) {
    connection = ISynchronousConnection();
    const auto stream = ObjectPtr<BlockingIOStream>::create();
    const auto receiver =
        InterfaceContract::ObjectPtr<BlockingIOStream, 1>::share(stream.get()).as<Interop::IDataReceiver>();
    Interop::IDataReceiver writer;
    nodeStartTask(handle, task, receiver, writer);
    if (!writer) return;
    stream->setWriter(std::move(writer));
    connection = stream.as<ISynchronousConnection>();
}

void Network::_checkKey(std::string_view key) {
    PropertyCotask::validateKey(key);
}

std::vector<uint8_t> Network::_readProperty(NodeHandle handle, std::string_view key) {
    // Outside the look-up, so an exception for a bad key goes to the caller without the log entry
    // that a failed look-up gets.
    _checkKey(key);
    return lookUpNode([&] { return _deviceBox->getDevice(handle)->getProperty(std::string(key)); },
                      [&] { return fmt::format("nodeGetProperty Node = {}; Key = {}; ", handle, key); },
                      "Error = ", OnFailure::Raise);
}

void Network::nodeGetStringProperty(NodeHandle handle, std::string_view key, std::string& value) {
    const auto bytes = _readProperty(handle, key);
    // The string ends before the first zero byte: the bytes 'A', 'B', 0, 'C' give "AB". Without a
    // zero byte the whole value is taken; nodeGetBinaryProperty returns the bytes uncut.
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    value.assign(bytes.begin(), end);
}

void Network::nodeGetBinaryProperty(NodeHandle handle, std::string_view key, std::vector<uint8_t>& value) {
    value = _readProperty(handle, key);
}

// An unknown node is raised to the caller, but a start that fails is not: it leaves cotask empty,
// as nodeStartTask reports failure through the writer alone.
void Network::nodeStartPropertyTask(NodeHandle handle, IPropertyCotask& cotask) {
    cotask = IPropertyCotask();
    const DevicePtr device =
        lookUpNode([&] { return _deviceBox->getDevice(handle); },
                   [&] { return fmt::format("Node {} is not found; ", handle); }, "Error ", OnFailure::Raise);
    const auto client = ObjectPtr<PropertyCotask>::create(device);
    // The client's connection serves both directions: it is handed to the task as the receiver,
    // and once the start has given a writer, that writer becomes the connection's own data
    // receiver.
    const Interop::IConnection connection = client->getConnection();
    // Through this network's own interface, as any client starts a task.
    Interop::IDataReceiver writer;
    this->template queryInterface<INetwork>().nodeStartTask(handle, Tasks::Default::PropertyManager::Constants::TaskID,
                                                            connection, writer);
    if (!writer) return;
    connection.setDataReceiver(writer);
    // Handed out last, so the caller does not get a cotask that has no writer to send to.
    cotask = client.as<IPropertyCotask>();
}

}  // namespace Kestrovanix::DeviceNetwork
