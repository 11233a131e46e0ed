#pragma once
// Passing a task connection's traffic through a packet filter. The filtered connection stands
// where the cotask's connection stood: the device side gives it device packets and sets on it
// the receiver for the cotask's packets; the filter sees both streams on their way.

#include <kestrovanix/tracking/PacketFilters.h>

namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters {

namespace Details {

// Face N of an object that shows several connections, N being also its reference domain.
// It answers IConnection (and so IDataReceiver) with its own count and forwards packet and
// setDataReceiver to the owner's instances for its number.
template <class Owner, int N>
class ManyfoldConnectionBase
    : public InterfaceContract::Implements<ManyfoldConnectionBase<Owner, N>, InterfaceContract::LifeTimeController<N>,
                                           Interop::IConnection> {
public:
    void packet(const Interop::Packet& packet) { owner().template packet<N>(packet); }
    void setDataReceiver(const Interop::IDataReceiver& receiver) { owner().template setDataReceiver<N>(receiver); }

    // A counted reference to this face.
    Interop::IConnection face() {
        return static_cast<InterfaceContract::LifeTimeController<N>*>(this)
            ->template queryInterface<Interop::IConnection>();
    }

private:
    Owner& owner() { return static_cast<Owner&>(*this); }
};

// Face 0 toward the device, face 1 toward the cotask; holds the filter. The filter holds the
// cotask's connection and the device side's receiver, and the cotask's connection holds face
// 1: the first face whose count reaches zero detaches both receivers from the filter, which
// breaks that cycle. The object goes when both faces are released.
class ConnectionFilter : public ManyfoldConnectionBase<ConnectionFilter, 0>,
                         public ManyfoldConnectionBase<ConnectionFilter, 1> {
public:
    explicit ConnectionFilter(IPacketFilter filter) : _filter(std::move(filter)) {}

    // A device packet (face 0) goes to processIncomingPacket, a cotask packet (face 1) to
    // processOutgoingPacket; a filter's refusal is thrown with its code and message.
    template <int N>
    void packet(const Interop::Packet& packet);
    // The device side's receiver (face 0) becomes the filter's outgoing receiver, face 1's
    // receiver its incoming one.
    template <int N>
    void setDataReceiver(const Interop::IDataReceiver& receiver);

    // Either domain ending: setOutgoingDataReceiver(empty), then setIncomingDataReceiver(empty).
    // It runs inside a release, which cannot fail: a filter that refuses is logged and ignored.
    void partialDestroy(int domain) override;

private:
    const IPacketFilter _filter;
};

}  // namespace Details

// A connection that passes every packet of both directions through filter on its way:
// the filter's incoming receiver becomes connection, and connection's data receiver becomes
// the cotask side of the result. A refusal of connection is thrown with its code and message;
// an empty connection or filter fails with 0x80004003.
Interop::IConnection filterConnection(const Interop::IConnection& connection, const IPacketFilter& filter);

}  // namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters
