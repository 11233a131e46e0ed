#pragma once

#include <stdexcept>
#include <string>

namespace Kestrovanix::Networking {

// Misuse of the library and failed translations.
class NetworkException : public std::runtime_error {
public:
    explicit NetworkException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Kestrovanix::Networking
