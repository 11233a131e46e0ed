/*
 * Carries the link's bytes over one TCP connection, opened in the constructor and served by a read
 * thread and a write thread from start on. Received bytes go to the sniffer and then to the
 * parser; outgoing bytes reach the sniffer once the socket has accepted them. Socket errors
 * surface as exceptions in the loops. Teardown shuts the socket down first and closes it only
 * after both threads are joined.
 */
#include <kestrovanix/devicenetwork/transport/HostTcpTransmitter.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/sockets/IPAddress.h>

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {
namespace {

using Networking::SocketError;
using Networking::SocketOptionLevel;
using Networking::SocketOptionName;

constexpr int32_t KeepAliveIdleSeconds = 5;
constexpr int32_t KeepAliveIntervalSeconds = 1;
constexpr int32_t KeepAliveProbes = 2;

void setIntOption(Networking::Socket& socket, SocketOptionLevel level, SocketOptionName name, int32_t value) {
    socket.SetOption(level, name, &value, sizeof value);
}

}  // namespace

HostTcpTransmitter::HostTcpTransmitter(IDeviceBlender& blender, std::string address, uint16_t port)
    : Transmitter(blender),
      _client(Networking::AddressFamily::InterNetwork),
      _address(std::move(address)),
      _port(port) {
    Networking::IPAddress parsed;
    // Connect runs only when the address parses, and its wait is bounded by ConnectTimeoutMs.
    // Either failure throws, so no object exists without a connection.
    const bool connected =
        Networking::IPAddress::Parse(_address.c_str(), parsed) && _client.Connect(parsed, _port, ConnectTimeoutMs);
    if (!connected) {
        Log::getLogger()->error("Connect tcp Transmitter failed. Path = {}", getPath());
        throw std::runtime_error("Can't init UsbTransmitter");
    }
    _configureSocket();
    _snifferConnect(getPath());
}

// Order matters: the shutdown releases a thread blocked in the socket, the wake-up one waiting for
// data to write, and only then can the joins return.
HostTcpTransmitter::~HostTcpTransmitter() {
    stopRunning();
    closeTransport();
    _wakeWriter();
    for (std::thread* thread : {&_readThread, &_writeThread}) {
        if (thread->joinable()) thread->join();
    }
    // Closing before the joins could let a loop use a descriptor the system has already given to
    // something else.
    _client.Close();
    try {
        _snifferDisconnect();
    } catch (const std::exception& error) {
        Log::getLogger()->error("Sniffer error {}", error.what());
    }
    dropFailureCallback();
}

// A silent peer is given up after about 7 s: 5 s idle, then 2 probes 1 s apart. The pending
// blocking read then ends with an error.
void HostTcpTransmitter::_configureSocket() {
    Networking::Socket& socket = *_client.Client();
    socket.SetBlocking(true);
    _client.NoDelay(true);
    setIntOption(socket, SocketOptionLevel::Socket, SocketOptionName::KeepAlive, 1);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveTime, KeepAliveIdleSeconds);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveInterval, KeepAliveIntervalSeconds);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveRetryCount, KeepAliveProbes);
}

void HostTcpTransmitter::start(FailureCallback onFailureInThread) {
    // Stored before the threads exist, so that a loop failing at once already finds its callback.
    _storeFailureCallback(std::move(onFailureInThread));
    try {
        _readRunning = true;
        _writeRunning = true;
        _readThread = std::thread([this] { _readLoop(); });
        _writeThread = std::thread([this] { _writeLoop(_sendBuffer); });
        Log::getLogger()->info("Device {} ready", getPath());
    } catch (const std::exception& error) {
        Log::getLogger()->critical("{}", error.what());
        throw;
    }
}

void HostTcpTransmitter::closeTransport() {
    // Shut down, not closed: the threads may still be using the descriptor.
    try {
        _client.Client()->Shutdown(Networking::SocketShutdown::Both);
    } catch (const std::exception&) {
        // Already disconnected: the threads have failed on their own.
    }
}

bool HostTcpTransmitter::_receive() {
    SocketError error = SocketError::Success;
    const int length =
        _client.Client()->Receive(_receiveBuffer.data(), BufferSize, Networking::SocketFlags::None, error);
    if (length < 0 || error != SocketError::Success) {
        throw std::runtime_error("Tcp read error. Code: " + std::to_string(static_cast<int32_t>(error)));
    }
    Log::getLogger()->trace("Rx bytes {}", length);
    _snifferReceive(_receiveBuffer.data(), static_cast<size_t>(length));
    // TCP keeps no message borders: one read may hold part of a packet or several, so the parser
    // must accept pieces of any length.
    _parse(_receiveBuffer.data(), static_cast<size_t>(length));
    return true;
}

// The socket may take fewer bytes than offered: of 1000 bytes with 600 accepted, the next round
// offers the remaining 400 from position 600. A result of 0 counts as a failure, since the loop
// would make no progress.
void HostTcpTransmitter::_send(const uint8_t* data, size_t length) {
    Networking::Socket& socket = *_client.Client();
    for (size_t position = 0; position < length;) {
        SocketError error = SocketError::Success;
        const int remaining = static_cast<int>(length - position);
        const int sent = socket.Send(data + position, remaining, Networking::SocketFlags::None, error);
        Log::getLogger()->trace("TcpTransmitter::send {} bytes. Actual {}", remaining, sent);
        if (error != SocketError::Success || sent <= 0) throw std::runtime_error("Can't send data over tcp");
        _snifferTransmit(data + position, static_cast<size_t>(sent));
        position += static_cast<size_t>(sent);
    }
}

}  // namespace Kestrovanix::DeviceNetwork
