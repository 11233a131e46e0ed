/*
 * Holds the process-wide choice of backend in one atomic pointer, which is set once by whichever
 * call comes first.
 */
#include "gpio/GpioBackend.h"

#include <atomic>
#include <stdexcept>

#include "gpio/GpioChardevBackend.h"

namespace {

std::atomic<GpioBackend*> chosen{nullptr};

GpioBackend& chardev() {
    static GpioChardevBackend backend;
    return backend;
}

}  // namespace

GpioBackend& gpioBackend() {
    if (GpioBackend* backend = chosen.load(std::memory_order_acquire)) return *backend;
    GpioBackend* expected = nullptr;
    GpioBackend& fallback = chardev();
    // If another thread chose in between, the exchange fails and puts that thread's backend in
    // expected.
    return chosen.compare_exchange_strong(expected, &fallback, std::memory_order_acq_rel) ? fallback : *expected;
}

void useGpioBackend(GpioBackend& backend) {
    GpioBackend* expected = nullptr;
    // Naming the backend already in use is accepted.
    if (!chosen.compare_exchange_strong(expected, &backend, std::memory_order_acq_rel) && expected != &backend) {
        throw std::logic_error("useGpioBackend(): another GPIO backend is already in use");
    }
}
