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
      client_(Networking::AddressFamily::InterNetwork),
      address_(std::move(address)),
      port_(port) {
    Networking::IPAddress parsed;
    const bool connected =
        Networking::IPAddress::Parse(address_.c_str(), parsed) && client_.Connect(parsed, port_, ConnectTimeoutMs);
    if (!connected) {
        Log::getLogger()->error("Connect tcp Transmitter failed. Path = {}", getPath());
        throw std::runtime_error("Can't init UsbTransmitter");
    }
    configureSocket_();
    snifferConnect_(getPath());
}

HostTcpTransmitter::~HostTcpTransmitter() {
    stopRunning();
    closeTransport();
    dataPending_.signal();
    for (std::thread* thread : {&readThread_, &writeThread_}) {
        if (thread->joinable()) thread->join();
    }
    client_.Close();
    try {
        snifferDisconnect_();
    } catch (const std::exception& error) {
        Log::getLogger()->error("Sniffer error {}", error.what());
    }
    dropFailureCallback();
}

void HostTcpTransmitter::configureSocket_() {
    Networking::Socket& socket = *client_.Client();
    socket.SetBlocking(true);
    client_.NoDelay(true);
    setIntOption(socket, SocketOptionLevel::Socket, SocketOptionName::KeepAlive, 1);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveTime, KeepAliveIdleSeconds);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveInterval, KeepAliveIntervalSeconds);
    setIntOption(socket, SocketOptionLevel::Tcp, SocketOptionName::TcpKeepAliveRetryCount, KeepAliveProbes);
}

void HostTcpTransmitter::start(FailureCallback onFailureInThread) {
    storeFailureCallback_(std::move(onFailureInThread));
    try {
        readRunning_ = true;
        writeRunning_ = true;
        readThread_ = std::thread(&HostTcpTransmitter::readThreadFunction_, this);
        writeThread_ = std::thread(&HostTcpTransmitter::writeThreadFunction_, this);
        Log::getLogger()->info("Device {} ready", getPath());
    } catch (const std::exception& error) {
        Log::getLogger()->critical("{}", error.what());
        throw;
    }
}

void HostTcpTransmitter::onDataUpdate() {
    dataPending_.signal();
}

void HostTcpTransmitter::closeTransport() {
    // Shut down, not closed: the threads may still be using the descriptor.
    try {
        client_.Client()->Shutdown(Networking::SocketShutdown::Both);
    } catch (const std::exception&) {
        // Already disconnected: the threads have failed on their own.
    }
}

void HostTcpTransmitter::readThreadFunction_() {
    Networking::Socket& socket = *client_.Client();
    try {
        while (readRunning_) {
            SocketError error = SocketError::Success;
            const int length = socket.Receive(receiveBuffer_.data(), BufferSize, Networking::SocketFlags::None, error);
            if (length < 0 || error != SocketError::Success) {
                throw std::runtime_error("Tcp read error. Code: " + std::to_string(static_cast<int32_t>(error)));
            }
            Log::getLogger()->trace("Rx bytes {}", length);
            snifferReceive_(receiveBuffer_.data(), static_cast<size_t>(length));
            parse_(receiveBuffer_.data(), static_cast<size_t>(length));
        }
    } catch (const std::exception& error) {
        logReadFailure_(error.what());
        readRunning_ = false;
        onFailureInThread_();
    }
    onFailureInThread_();
}

void HostTcpTransmitter::writeThreadFunction_() {
    try {
        while (writeRunning_) {
            dataPending_.wait();
            for (size_t length = takeData_(sendBuffer_.data(), BufferSize); length > 0 && writeRunning_;
                 length = takeData_(sendBuffer_.data(), BufferSize)) {
                send_(sendBuffer_.data(), length);
            }
        }
    } catch (const std::exception& error) {
        logWriteFailure_(error.what());
        writeRunning_ = false;
        onFailureInThread_();
    }
}

void HostTcpTransmitter::send_(const uint8_t* data, size_t length) {
    Networking::Socket& socket = *client_.Client();
    for (size_t position = 0; position < length;) {
        SocketError error = SocketError::Success;
        const int remaining = static_cast<int>(length - position);
        const int sent = socket.Send(data + position, remaining, Networking::SocketFlags::None, error);
        Log::getLogger()->trace("TcpTransmitter::send {} bytes. Actual {}", remaining, sent);
        if (error != SocketError::Success || sent <= 0) throw std::runtime_error("Can't send data over tcp");
        snifferTransmit_(data + position, static_cast<size_t>(sent));
        position += static_cast<size_t>(sent);
    }
}

}  // namespace Kestrovanix::DeviceNetwork
