#pragma once
// Turns the property client's calls into task packets and the device's packets into calls
// on the client. Domain 0 (the task's side): IConnection; domain 1 (the client's side):
// IHostToDevice.

#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/devicenetwork/tasks/PropertyProtocol.h>

#include <mutex>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

class HostDeviceInterop
    : public InterfaceContract::Implements<HostDeviceInterop, InterfaceContract::LifeTimeController<0>,
                                           Interop::IConnection>,
      public InterfaceContract::Implements<HostDeviceInterop, InterfaceContract::LifeTimeController<1>, IHostToDevice> {
public:
    explicit HostDeviceInterop(IDeviceToHost deviceToHost) : _deviceToHost(std::move(deviceToHost)) {}

    // Device to host: refuses an id outside the set with 0x80004001, a packet of another size
    // than its message's with 0x80070057.
    void packet(const Interop::Packet& packet);
    // Takes a reference to the task's write path, releasing the previous one.
    void setDataReceiver(const Interop::IDataReceiver& receiver);

    // Host to device; a refusal of the task's write path is thrown to the caller.
    void setAccessLevel(Property::AccessLevel level);
    void readKeyRequest(uint32_t index);
    void readRequest(const Key& key);
    void header(const Header& header);
    void data(const DataPart& part);
    void deleteRequest(const Key& key);

    void partialDestroy(int domain) override;

private:
    void _send(HostToDeviceId id, const void* payload, size_t size);

    IDeviceToHost _deviceToHost;  // released when the task lets go of the connection
    std::mutex _receiverMutex;    // guards _dataReceiver
    Interop::IDataReceiver _dataReceiver;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager
