#pragma once

#include <cstdint>

namespace KestrovanixUsbLibrary {

class IAsyncResult {
public:
    virtual ~IAsyncResult() = default;
    // Blocks until the transfer completed; the transferred length, or "Wait response error".
    virtual std::uint64_t wait() = 0;
};

}  // namespace KestrovanixUsbLibrary
