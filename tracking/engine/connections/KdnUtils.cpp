/*
 * Lets several cotasks share one task. Packets from the device fan out from SplitConnection to the
 * first connection directly and to each other one through a Repeater, while a Terminator swallows
 * what those others send. Repeater and Terminator know each other only through the shared Pairing,
 * whose mutex is held for pointer changes and never during a call into a connection.
 */
#include "connections/KdnUtils.h"

#include <stdexcept>
#include <utility>

namespace Kestrovanix::Zyl::Tracking::KdnUtils {

using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceNetwork::Interop::Packet;
using InterfaceContract::ObjectPtr;

namespace Details {

Repeater::Repeater(std::shared_ptr<Pairing> pairing, IDataReceiver target)
    : _pairing(std::move(pairing)), _target(std::move(target)) {
    std::lock_guard lock(_pairing->mutex);
    _pairing->repeater = this;
}

void Repeater::packet(const Packet& packet) {
    // The local copy keeps the target alive during the call even if the Terminator goes meanwhile.
    // With the mutex held, a packet that makes the connection drop its Terminator would lock it
    // twice on one thread.
    IDataReceiver target;
    {
        std::lock_guard lock(_pairing->mutex);
        target = _target;
    }
    if (!target) throw std::runtime_error("Task is finished");
    target.packet(packet);
}

void Repeater::destroy() noexcept {
    {
        std::lock_guard lock(_pairing->mutex);
        _pairing->repeater = nullptr;
    }
    // Last, since it deletes this object; the inner block has unlocked the mutex by then.
    InterfaceContract::LifetimeControllerBase::destroy();
}

Terminator::Terminator(std::shared_ptr<Pairing> pairing) : _pairing(std::move(pairing)) {
    std::lock_guard lock(_pairing->mutex);
    _pairing->terminator = this;
}

void Terminator::destroy() noexcept {
    IDataReceiver taken;
    {
        std::lock_guard lock(_pairing->mutex);
        // A Repeater that went first has cleared this pointer, and then there is no target left to
        // take.
        if (_pairing->repeater != nullptr) taken = std::move(_pairing->repeater->_target);
        _pairing->terminator = nullptr;
    }
    taken.reset();
    InterfaceContract::LifetimeControllerBase::destroy();
}

SplitConnection::SplitConnection(IConnection first, std::vector<IDataReceiver> others)
    : _first(std::move(first)), _others(std::move(others)) {}

SplitConnection::~SplitConnection() {
    // Released one by one because the order in which a vector destroys its elements is not
    // specified.
    for (IDataReceiver& other : _others) other.reset();
    _first.reset();
}

void SplitConnection::packet(const Packet& packet) {
    _first.packet(packet);
    for (const IDataReceiver& other : _others) other.packet(packet);
}

void SplitConnection::setDataReceiver(const IDataReceiver& receiver) {
    _first.setDataReceiver(receiver);
}

}  // namespace Details

namespace {

void requireConnection(const IConnection& connection) {
    if (!connection) {
        throw InterfaceContract::Exception(InterfaceContract::Codes::Pointer, "downstreams: null connection");
    }
}

}  // namespace

IDataReceiver makeOneWayConnection(IConnection connection) {
    requireConnection(connection);
    auto pairing = std::make_shared<Details::Pairing>();
    const auto repeater = ObjectPtr<Details::Repeater>::create(pairing, connection.queryInterface<IDataReceiver>());
    const auto terminator = ObjectPtr<Details::Terminator>::create(pairing);
    // If this throws, the local references to both helpers are dropped and the connection stays
    // unwrapped.
    connection.setDataReceiver(terminator.as<IDataReceiver>());
    return repeater.as<IDataReceiver>();
}

IConnection splitConnection(const std::vector<IConnection>& downstreams) {
    if (downstreams.empty()) throw std::runtime_error("downstreams: must be non-empty");
    for (const IConnection& downstream : downstreams) requireConnection(downstream);
    std::vector<IDataReceiver> others;
    others.reserve(downstreams.size() - 1);
    // Starts at 1: of three connections, the front one stays two-way and the other two are
    // wrapped.
    for (std::size_t k = 1; k < downstreams.size(); ++k) others.push_back(makeOneWayConnection(downstreams[k]));
    return ObjectPtr<Details::SplitConnection>::create(downstreams.front(), std::move(others)).as<IConnection>();
}

}  // namespace Kestrovanix::Zyl::Tracking::KdnUtils
