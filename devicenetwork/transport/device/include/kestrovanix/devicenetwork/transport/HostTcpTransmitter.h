#pragma once
// Moves one network tracker link over TCP: connects at construction, then a read thread cuts
// the received bytes into blocks and a write thread sends the link's outgoing blocks in
// pieces of at most 1024 bytes.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/transport/DataPendingSemaphore.h>
#include <kestrovanix/devicenetwork/transport/Transmitter.h>
#include <kestrovanix/sockets/TcpClient.h>

#include <array>
#include <string>
#include <thread>

namespace Kestrovanix::DeviceNetwork {

namespace Interop::Constants {
inline constexpr uint16_t IpDefaultStreamPort = 48052;
}

class HostTcpTransmitter final : public Transmitter, public IDataUpdateListener {
public:
    static constexpr size_t BufferSize = 1024;
    static constexpr int ConnectTimeoutMs = 5000;

    // Throws std::runtime_error "Can't init UsbTransmitter" when the connection fails.
    HostTcpTransmitter(IDeviceBlender& blender, std::string address, uint16_t port);
    ~HostTcpTransmitter();

    static std::string pathOf(const std::string& address, uint16_t port) {
        return address + ":" + std::to_string(port);
    }

    void start(FailureCallback onFailureInThread);
    std::string getPath() const { return pathOf(address_, port_); }
    void onDataUpdate() override;
    // Shuts the connection down: a pending receive ends, and the threads end on their own.
    void closeTransport();

    // The connected socket, for inspection.
    const Networking::Socket& socket() const { return *client_.Client(); }

private:
    void configureSocket_();
    void readThreadFunction_();
    void writeThreadFunction_();
    // Sends all of it; a short send goes on with the rest.
    void send_(const uint8_t* data, size_t length);

    std::thread readThread_;
    std::thread writeThread_;
    DataPendingSemaphore dataPending_;
    Networking::TcpClient client_;
    std::array<uint8_t, BufferSize> receiveBuffer_{};
    std::array<uint8_t, BufferSize> sendBuffer_{};
    const std::string address_;
    const uint16_t port_;
};

}  // namespace Kestrovanix::DeviceNetwork
