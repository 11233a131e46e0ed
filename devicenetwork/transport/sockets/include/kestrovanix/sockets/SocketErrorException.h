#pragma once

#include <kestrovanix/sockets/NetworkException.h>

#include <cstdint>
#include <string>

namespace Kestrovanix::Networking {

// A failed platform call: the platform's error number, or -1 where no number is kept.
class SocketErrorException : public NetworkException {
public:
    SocketErrorException(const std::string& message, int32_t errorCode)
        : NetworkException(message), _errorCode(errorCode) {}

    int32_t ErrorCode() const noexcept { return _errorCode; }

private:
    int32_t _errorCode;
};

}  // namespace Kestrovanix::Networking
