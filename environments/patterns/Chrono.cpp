/*
 * Reads the system wall clock; both free functions go through HighResolutionClock::now, so a later
 * stamp can be smaller once the clock is set back.
 */
#include <kestrovanix/patterns/Chrono.h>

namespace Kestrovanix::Chrono {

HighResolutionClock::time_point HighResolutionClock::now() noexcept {
    return std::chrono::system_clock::now();
}

HighResolutionClock::time_point nowInterruptable() noexcept {
    return HighResolutionClock::now();
}

HighResolutionClock::time_point nowNotInterruptable() noexcept {
    return HighResolutionClock::now();
}

}  // namespace Kestrovanix::Chrono
