#pragma once
// Moves one USB tracker link: eight bulk IN reads kept queued and cut into blocks, the
// link's outgoing blocks written in packets of the OUT endpoint's size, and a clock message
// every 50 ms on OUT endpoint 2 when the tracker has one.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/transport/ClockState.h>
#include <kestrovanix/devicenetwork/transport/Transmitter.h>
#include <kestrovanix/usb/UsbDevice.h>

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class HostUsbTransmitter final : public Transmitter {
public:
    static constexpr size_t ReadChainLength = 8;
    static constexpr uint8_t DataOutAddress = 1;
    static constexpr uint8_t ClockOutAddress = 2;

    // Throws std::runtime_error "Can't init UsbTransmitter" for a device that does not fit.
    HostUsbTransmitter(IDeviceBlender& blender, std::shared_ptr<KestrovanixUsbLibrary::UsbDevice> device);
    ~HostUsbTransmitter();

    static std::string pathOf(const std::shared_ptr<KestrovanixUsbLibrary::UsbDevice>& device) {
        return device ? device->getDevicePath() : std::string();
    }

    void start(FailureCallback onFailureInThread);
    std::string getPath() const;
    // Ends the link's transfers: pending ones fail, and the threads end on their own.
    void closeTransport();

    // The clock bound in seconds; empty without a clock endpoint or before start.
    std::optional<float> clockBound() const;

private:
    struct ReadChainElement {
        std::vector<uint8_t> buffer;
        std::shared_ptr<KestrovanixUsbLibrary::IAsyncResult> pending;
    };

    bool _init();
    void _onFailureInThread() override;
    void _clockThreadFunction();
    // The next read of the chain: one chunk of the device stream; false once the link is stopping.
    bool _receive() override;
    // A zero-length write first: the device's data OUT stream begins with one.
    void _beginWrites() override;
    void _send(const uint8_t* data, size_t length) override;
    // Waits up to the clock period; false when the clock is stopping.
    bool _clockPause();
    void _stopClock();
    void _join();

    std::vector<ReadChainElement> _readChain;
    size_t _readIndex = 0;             // the read thread's own
    bool _synchronised = false;        // the read thread's own: the stream's first zero-length read came
    std::vector<uint8_t> _sendBuffer;  // one OUT packet; the write thread's own
    std::thread _readThread;
    std::thread _writeThread;
    std::thread _clockThread;
    std::atomic<bool> _clockRunning{false};
    std::mutex _clockMutex;  // guards the clock thread's wake-up; a leaf lock
    std::condition_variable _clockWake;
    // Held while a read or write is submitted, so that none starts once the device closes.
    std::mutex _readMutex;  // before _writeMutex
    std::mutex _writeMutex;
    std::shared_ptr<KestrovanixUsbLibrary::UsbDevice> _device;
    std::optional<KestrovanixUsbLibrary::UsbEndpoint> _inEndpoint;
    std::optional<KestrovanixUsbLibrary::UsbEndpoint> _dataOutEndpoint;
    std::optional<KestrovanixUsbLibrary::UsbEndpoint> _clockOutEndpoint;
    std::unique_ptr<ClockState> _clockState;
    std::atomic<bool> _clockStarted{false};
};

}  // namespace Kestrovanix::DeviceNetwork
