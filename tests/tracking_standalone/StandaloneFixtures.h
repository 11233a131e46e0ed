/*
 * Turns raw tick counts into time points of the tracking clock that the standalone tests share.
 */
#pragma once

#include <kestrovanix/tracking/KestrovanixCorporateClock.h>

#include <cstdint>

namespace StandaloneTest {

using Clock = Kestrovanix::Zyl::Tracking::KestrovanixCorporateClock;

inline Clock::time_point at(std::int64_t ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

}  // namespace StandaloneTest
