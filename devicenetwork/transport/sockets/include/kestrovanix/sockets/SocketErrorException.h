#pragma once

#include <kestrovanix/sockets/NetworkException.h>

#include <cstdint>
#include <string>

namespace Kestrovanix::Networking {

// A failed platform call: the platform's error number, or -1 where no number is kept. The
// system's error (errno) of the call travels beside it, also where the code is -1; 0 when the
// failure has none.
class SocketErrorException : public NetworkException {
public:
    SocketErrorException(const std::string& message, int32_t errorCode, int systemError = 0)
        : NetworkException(message), _errorCode(errorCode), _systemError(systemError) {}

    int32_t ErrorCode() const noexcept { return _errorCode; }
    int SystemError() const noexcept { return _systemError; }

private:
    int32_t _errorCode;
    int _systemError;
};

}  // namespace Kestrovanix::Networking
