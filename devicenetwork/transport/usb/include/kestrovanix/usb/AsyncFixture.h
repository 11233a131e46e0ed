#pragma once

#include <condition_variable>
#include <mutex>

namespace KestrovanixUsbLibrary {

// Shared by one device and all its results, so a result can outlive the device. The mutex is
// last in the lock order (after the device and transfer mutexes).
struct AsyncFixture {
    std::mutex mutex;
    std::condition_variable condition;
};

}  // namespace KestrovanixUsbLibrary
