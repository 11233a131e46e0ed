#pragma once
// One attached link: the node side (HostSyncBlender), the multiplexer (InDeviceBlender), the
// transmitter, and a self-deleting thread that runs the link's reset once the link fails.
// The network assembles it from the link layer below the transports and a transmitter of
// transport/device; the transports know the multiplexer only through IDeviceBlender.
//
// The link's parts live in Inner, held by three counted references: the PhysicalDevice's,
// the self-deleting thread's (until its one action has run) and the failure handler's (until
// it is called). Whichever goes last destroys the link, on its own thread.

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/HostSyncBlender.h>
#include <kestrovanix/devicenetwork/link/InDeviceBlender.h>
#include <kestrovanix/devicenetwork/link/KeepingNodes.h>
#include <kestrovanix/devicenetwork/transport/HostTcpTransmitter.h>
#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace Kestrovanix::DeviceNetwork {

// TransmitterType: HostUsbTransmitter or HostTcpTransmitter; the constructor's arguments after
// the registry are those of the transmitter.
template <class TransmitterType>
class PhysicalDevice : public InterfaceContract::InterfacedObject {
public:
    using ActionQueue = Threading::Queue<std::function<void()>>;

    class Inner : public InterfaceContract::InterfacedObject {
    public:
        template <class... Args>
        Inner(InterfaceContract::ObjectPtr<DeviceBox> box, KeepingNodes::Clock clock, Args&&... args)
            : syncBlender(TransmitterType::pathOf(args...), std::move(box), std::move(clock)),
              deviceBlender(syncBlender),
              transmitter(deviceBlender, std::forward<Args>(args)...) {
            deviceBlender.setDataUpdateListener(&transmitter);
        }
        ~Inner() override {
            actions.reset();
            // Wake-ups run under the link lock (StreamBlender::handleData): once the listener is
            // cleared under it, none can reach the transmitter that goes next.
            Threading::CriticalSectionLock lock;
            deviceBlender.setDataUpdateListener(nullptr);
        }

        HostSyncBlender syncBlender;
        InDeviceBlender deviceBlender;
        TransmitterType transmitter;
        std::shared_ptr<ActionQueue> actions = std::make_shared<ActionQueue>(1);
    };

    // Builds the link and starts it; raises what the transmitter raises, leaving no thread.
    // clock times the link's set-up bound.
    template <class... Args>
    PhysicalDevice(InterfaceContract::ObjectPtr<DeviceBox> box, KeepingNodes::Clock clock, Args&&... args)
        : _inner(InterfaceContract::ObjectPtr<Inner>::create(std::move(box), std::move(clock),
                                                             std::forward<Args>(args)...)) {
        _startSelfDeleting();
        try {
            _inner->transmitter.start(_onDeleting());
        } catch (...) {
            _abandon();
            throw;
        }
    }

    ~PhysicalDevice() override {
        close();
        Log::getLogger()->trace("destroyed PhysicalDevice");
    }

    // Ends the link at once and closes its device or socket, whoever still holds the link (a
    // task may): the link fails on it, and its reset runs on the self-deleting thread. Called
    // again, it changes nothing.
    void close() {
        _inner->transmitter.stopRunning();
        _inner->transmitter.closeTransport();
    }

    // Never raises: an error gives empty text.
    std::string getPath() const {
        try {
            return _inner->transmitter.getPath();
        } catch (const std::exception& error) {
            Log::getLogger()->error("PhysicalDevice getPath. Error: {}", error.what());
        } catch (...) {
            Log::getLogger()->error("PhysicalDevice getPath. Unknown Error");
        }
        return {};
    }

    TransmitterType& transmitter() const { return _inner->transmitter; }
    HostSyncBlender& syncBlender() const { return _inner->syncBlender; }
    InDeviceBlender& deviceBlender() const { return _inner->deviceBlender; }
    // Alive while both run flags of the transmitter are set.
    bool isAlive() const { return transmitter().isReadRunning() && transmitter().isWriteRunning(); }
    // Which of the link's nodes keep it through its set-up bound; read without a lock.
    const KeepingNodes& keepingNodes() const { return syncBlender().keepingNodes(); }

private:
    void _startSelfDeleting() {
        std::thread([inner = _inner, actions = _inner->actions]() mutable {
            Log::getLogger()->debug("Start selfDeleting thread");
            const auto action = actions->receive();
            Log::getLogger()->debug("Rx selfDeleting action");
            action();
            Log::getLogger()->debug("End selfDeleting thread");
            actions.reset();
            inner.reset();
        }).detach();
    }

    typename TransmitterType::FailureCallback _onDeleting() {
        return [inner = _inner](std::function<void()> action) mutable {
            Log::getLogger()->debug("Called onDeleting");
            const auto actions = inner->actions;
            inner.reset();
            actions->send(action);
        };
    }

    // A start that failed half-way: the threads that did start end, the handler's reference
    // goes, and the self-deleting thread gets an action that does nothing, so that it ends.
    void _abandon() {
        close();
        _inner->transmitter.dropFailureCallback();
        _inner->actions->send([] {});
    }

    InterfaceContract::ObjectPtr<Inner> _inner;
};

using UsbPhysicalDevice = PhysicalDevice<HostUsbTransmitter>;
using TcpPhysicalDevice = PhysicalDevice<HostTcpTransmitter>;

}  // namespace Kestrovanix::DeviceNetwork
