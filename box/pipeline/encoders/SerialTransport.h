#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

// A raw tty at 115200 baud, 8N1, read one frame (bytes up to and including 0xBF) at a time. One
// thread does all I/O; any thread may ask isOpen while that thread opens or closes the port.
class SerialTransport {
public:
    SerialTransport() = default;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;
    ~SerialTransport();

    // Closes any open port first. Throws std::system_error "open", "tcgetattr" or "tcsetattr"; after
    // a failed configuration the descriptor stays open until the next close or open.
    void openPort(const std::string& path);
    void closePort();
    bool isOpen() const;
    // The path of the open port; empty while closed.
    const std::string& path() const { return _path; }

    // All bytes, then waits until they have been transmitted. Throws std::system_error "write".
    void writeAll(const std::uint8_t* data, std::size_t size);
    // One frame ending in 0xBF. Throws std::runtime_error "read timeout" (the bytes read so far are
    // dropped) and std::system_error "poll" or "read".
    std::vector<std::uint8_t> readFrame(std::chrono::milliseconds timeout);

private:
    std::atomic<int> _fd{-1};
    std::string _path;
};

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
