#pragma once

#include <kestrovanix/sockets/SocketEnums.h>

namespace Kestrovanix::Networking::detail {

// The platform's option level for a library level; unknown levels raise NetworkException.
int platformOptionLevel(SocketOptionLevel level);

// The platform's option number for a library option at a library level; names missing from
// the table raise NetworkException.
int platformOptionName(SocketOptionLevel level, SocketOptionName name);

}  // namespace Kestrovanix::Networking::detail
