#pragma once
// Moves one network tracker link over TCP: connects at construction, then a read thread cuts
// the received bytes into blocks and a write thread sends the link's outgoing blocks in
// pieces of at most 1024 bytes.

#include <kestrovanix/devicenetwork/link/IDeviceBlender.h>
#include <kestrovanix/devicenetwork/transport/Transmitter.h>
#include <kestrovanix/sockets/TcpClient.h>

#include <array>
#include <string>
#include <thread>

namespace Kestrovanix::DeviceNetwork {

namespace Interop::Constants {
inline constexpr uint16_t IpDefaultStreamPort = 48052;
}

class HostTcpTransmitter final : public Transmitter {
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
    std::string getPath() const { return pathOf(_address, _port); }
    // Shuts the connection down: a pending receive ends, and the threads end on their own.
    void closeTransport();

    // The connected socket, for inspection.
    const Networking::Socket& socket() const { return *_client.Client(); }

private:
    void _configureSocket();
    bool _receive() override;
    // Sends all of it; a short send goes on with the rest.
    void _send(const uint8_t* data, size_t length) override;

    std::thread _readThread;
    std::thread _writeThread;
    Networking::TcpClient _client;
    std::array<uint8_t, BufferSize> _receiveBuffer{};
    std::array<uint8_t, BufferSize> _sendBuffer{};
    const std::string _address;
    const uint16_t _port;
};

}  // namespace Kestrovanix::DeviceNetwork
