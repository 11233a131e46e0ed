/*
 * Puts a packet filter between a cotask's connection and the device side. One object shows two
 * faces, and the face number picks the filter call: packets entering at one face leave through the
 * receiver set at the other. filterConnection ties the cotask's side together and returns the
 * device face, on which the caller then sets its receiver.
 */
#include "connections/ConnectionFilter.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

namespace Details {

template <>
void ConnectionFilter::packet<0>(const Interop::Packet& packet) {
    _filter.processIncomingPacket(packet);
}

template <>
void ConnectionFilter::packet<1>(const Interop::Packet& packet) {
    _filter.processOutgoingPacket(packet);
}

// The numbers cross over: face 0 takes in incoming packets, yet its receiver is where outgoing
// ones are delivered.
template <>
void ConnectionFilter::setDataReceiver<0>(const Interop::IDataReceiver& receiver) {
    _filter.setOutgoingDataReceiver(receiver);
}

template <>
void ConnectionFilter::setDataReceiver<1>(const Interop::IDataReceiver& receiver) {
    _filter.setIncomingDataReceiver(receiver);
}

namespace {

// Runs one detaching call; a failure is logged, never thrown out of a release.
template <class Call>
void detach(int domain, const char* what, Call call) noexcept {
    // The function is noexcept, so an exception escaping from here would end the process.
    try {
        call();
    } catch (const std::exception& e) {
        spdlog::error("ConnectionFilter: {} failed while face {} was released: {}", what, domain, e.what());
    } catch (...) {
        spdlog::error("ConnectionFilter: {} failed while face {} was released", what, domain);
    }
}

}  // namespace

void ConnectionFilter::partialDestroy(int domain) {
    // Two separate detach calls, so that a failure of the first does not leave the second receiver
    // attached.
    detach(domain, "setOutgoingDataReceiver", [this] { _filter.setOutgoingDataReceiver(Interop::IDataReceiver()); });
    detach(domain, "setIncomingDataReceiver", [this] { _filter.setIncomingDataReceiver(Interop::IDataReceiver()); });
}

}  // namespace Details

Interop::IConnection filterConnection(const Interop::IConnection& connection, const IPacketFilter& filter) {
    if (!connection) throw InterfaceContract::Exception(InterfaceContract::Codes::Pointer, "connection: empty");
    if (!filter) throw InterfaceContract::Exception(InterfaceContract::Codes::Pointer, "filter: empty");
    auto* object = new Details::ConnectionFilter(filter);
    // Each face holds its first reference here; on a failure below both let go and the
    // object goes.
    using DeviceFace = Details::ManyfoldConnectionBase<Details::ConnectionFilter, 0>;
    using CotaskFace = Details::ManyfoldConnectionBase<Details::ConnectionFilter, 1>;
    Interop::IConnection deviceFace = static_cast<DeviceFace*>(object)->face();
    Interop::IConnection cotaskFace = static_cast<CotaskFace*>(object)->face();
    // The filter learns where device packets go before the cotask gets its face and may start
    // sending.
    object->setDataReceiver<1>(connection);
    connection.setDataReceiver(cotaskFace);
    return deviceFace;
}

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters
