#pragma once
// The connection between the device network and a tracking task's consumer. Domain 0, the
// connection side, answers IConnection and IDataReceiver and decodes each device packet into
// a call on the receiver; domain 1, the command side, answers IHostToDevice and encodes each
// command into a packet for the downstream. A face of one domain never yields the other's.

#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <cstdint>
#include <mutex>

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2 {

class HostDeviceInterop
    : public InterfaceContract::Implements<HostDeviceInterop, InterfaceContract::LifeTimeController<0>,
                                           Interop::IConnection>,
      public InterfaceContract::Implements<HostDeviceInterop, InterfaceContract::LifeTimeController<1>,
                                           Tracking::IHostToDevice> {
public:
    struct Faces {
        Interop::IConnection connection;   // domain 0: for the device network
        Tracking::IHostToDevice commands;  // domain 1: for the consumer
    };

    // A new interop over receiver (counted), no downstream; each face holds one reference.
    static Faces create(IDeviceToHost receiver);

    explicit HostDeviceInterop(IDeviceToHost receiver) : _receiver(std::move(receiver)) {}

    // One device message. An id above 25 fails with 0x80004001 and no message; a payload
    // shorter than the message's fails with 0x80070057 naming id, size and size expected, and
    // nothing is read; bytes past the message's size are ignored. A receiver's failure is
    // thrown with its code and message.
    void packet(const Interop::Packet& packet);
    // Takes a reference to downstream (empty clears), releasing the previous one.
    void setDataReceiver(const Interop::IDataReceiver& downstream);

    // Each sends one packet to the downstream; without one, "Task is finished" (0x80004005)
    // and nothing is sent. A downstream's refusal is thrown with its code and message.
    void exposure(const std::uint32_t& value);
    void gyroscopeOffset(const std::uint32_t& value);
    void imageThreshold(const std::uint8_t& value);

    // Domain 0 ending releases the receiver; domain 1 ending releases the downstream.
    void partialDestroy(int domain) override;

private:
    void send(std::uint8_t id, const std::uint8_t* payload, std::uint32_t size);

    IDeviceToHost _receiver;  // fixed until domain 0 ends; only the connection side reads it
    // Guards _downstream, which the network may set or clear while the consumer sends; held
    // only to copy or swap the reference, never across a call or a release.
    std::mutex _downstreamMutex;
    Interop::IDataReceiver _downstream;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::Tracking2
