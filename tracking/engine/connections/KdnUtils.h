#pragma once
// Sharing one running task between several cotasks: splitConnection joins their connections
// into one, so that every device packet reaches each of them in order and only the first
// one's packets reach the device; makeOneWayConnection wraps a connection so that packets
// still reach it while what it sends is dropped.

#include <kestrovanix/devicenetwork/Interop.h>

#include <memory>
#include <mutex>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::KdnUtils {

namespace Details {

class Repeater;
class Terminator;

// What a Repeater and its Terminator share, so that either may go first, on any thread,
// without touching a freed partner. The mutex also guards the Repeater's target.
struct Pairing {
    std::mutex mutex;
    Repeater* repeater = nullptr;
    Terminator* terminator = nullptr;
};

// The side of a one-way connection that callers see: passes packets to the wrapped
// connection until that connection lets go of its Terminator, then fails them with
// "Task is finished".
class Repeater : public InterfaceContract::Implements<Repeater, InterfaceContract::InterfacedObject,
                                                      DeviceNetwork::Interop::IDataReceiver> {
public:
    Repeater(std::shared_ptr<Pairing> pairing, DeviceNetwork::Interop::IDataReceiver target);

    // Copies the target under the mutex and calls it outside; its refusal is thrown with its
    // code and message.
    void packet(const DeviceNetwork::Interop::Packet& packet);
    // Unlinks from the Terminator, then deletes itself (the destructor releases the target).
    void destroy() noexcept override;

private:
    friend class Terminator;

    const std::shared_ptr<Pairing> _pairing;
    DeviceNetwork::Interop::IDataReceiver _target;  // guarded by _pairing->mutex
};

// The receiver that the wrapped connection is given for its own packets: drops them.
class Terminator : public InterfaceContract::Implements<Terminator, InterfaceContract::InterfacedObject,
                                                        DeviceNetwork::Interop::IDataReceiver> {
public:
    explicit Terminator(std::shared_ptr<Pairing> pairing);

    void packet(const DeviceNetwork::Interop::Packet&) {}
    // The wrapped connection let go: takes the target out of the Repeater (released after
    // the mutex), unlinks, then deletes itself.
    void destroy() noexcept override;

private:
    const std::shared_ptr<Pairing> _pairing;
};

// Hands every packet to first, then to each one-way connection of others in order; its own
// receiver goes to first only. Its references never change after construction: no lock.
class SplitConnection : public InterfaceContract::Implements<SplitConnection, InterfaceContract::InterfacedObject,
                                                             DeviceNetwork::Interop::IConnection> {
public:
    SplitConnection(DeviceNetwork::Interop::IConnection first,
                    std::vector<DeviceNetwork::Interop::IDataReceiver> others);
    // Releases others in order, then first.
    ~SplitConnection() override;

    // The first refusal is thrown with its code and message; the downstreams after it do not
    // get the packet.
    void packet(const DeviceNetwork::Interop::Packet& packet);
    void setDataReceiver(const DeviceNetwork::Interop::IDataReceiver& receiver);

private:
    DeviceNetwork::Interop::IConnection _first;
    std::vector<DeviceNetwork::Interop::IDataReceiver> _others;
};

}  // namespace Details

// connection's packets are dropped, the ones given to the result reach it. A refusal of
// connection's setDataReceiver is thrown with its code and message, nothing kept. An empty
// connection: 0x80004003 "downstreams: null connection".
DeviceNetwork::Interop::IDataReceiver makeOneWayConnection(DeviceNetwork::Interop::IConnection connection);

// An empty list: "downstreams: must be non-empty" (0x80004005); an empty connection in it:
// 0x80004003 "downstreams: null connection", nothing created. A single downstream gets no
// one-way wrapping.
DeviceNetwork::Interop::IConnection splitConnection(
    const std::vector<DeviceNetwork::Interop::IConnection>& downstreams);

}  // namespace Kestrovanix::Zyl::Tracking::KdnUtils
