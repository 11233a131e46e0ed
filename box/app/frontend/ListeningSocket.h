#pragma once

#include "system/Descriptor.h"

#include <sys/socket.h>

#include <string>

// The front end's side of TCP: the socket it listens on and the clients it accepts.
namespace ListeningSocket {

// Non-blocking, listening on a numeric address and port (0 for a free one); an empty descriptor with
// errno saying why when none of the address's forms could.
Descriptor open(const std::string& address, int port);
// The port the socket is bound to; -1 when the kernel cannot say.
int portOf(int socket);
// An accepted client's address as numbers, "127.0.0.1" or "::1"; empty when it cannot be said.
std::string numericAddress(const sockaddr_storage& address, socklen_t size);

}  // namespace ListeningSocket
