/*
 * Runs software PWM by sleeping until the earliest due edge among the waves, then toggling the
 * waves that have come due. Callers change the wave list under the mutex that the loop holds while
 * it writes and gives up while it waits. The condition variable wakes the loop for a new wave or
 * for the stop flag.
 */
#include "gpio/GpioPwmThread.h"

#include <algorithm>
#include <system_error>

#include "gpio/GpioLog.h"

GpioPwmThread::GpioPwmThread(Write write) : _write(std::move(write)) {}

GpioPwmThread::~GpioPwmThread() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    // Joined outside the locked block, because run() has to take the mutex again before it can
    // leave its wait and see the flag.
    if (_thread.joinable()) _thread.join();
}

int GpioPwmThread::set(int fd, float frequency, float dutyPercent) {
    const std::chrono::duration<double> period(1.0 / frequency);
    const auto high = std::chrono::duration_cast<Clock::duration>(period * (dutyPercent / 100.0));
    // The low part is the remainder, so both add up to the whole period: 100 Hz at 25 percent
    // gives 10 ms, split into 2.5 ms high and 7.5 ms low.
    const auto low = std::chrono::duration_cast<Clock::duration>(period) - high;

    std::lock_guard lock(_mutex);
    forget_(fd);
    // Duty 0 and 100, and duties too close to them for the clock, hold one level.
    if (high <= Clock::duration::zero() || low <= Clock::duration::zero()) {
        return -_write(fd, high > Clock::duration::zero() ? 1 : 0);
    }
    if (const int error = _write(fd, 1)) return -error;
    if (!_thread.joinable()) {
        if (const int error = start_()) return error;
    }
    _waves.push_back({fd, high, low, 1, Clock::now() + high, false});
    _changed.notify_all();
    return 0;
}

void GpioPwmThread::forget(int fd) {
    std::lock_guard lock(_mutex);
    forget_(fd);
}

void GpioPwmThread::forget_(int fd) {
    std::erase_if(_waves, [fd](const Wave& wave) { return wave.fd == fd; });
}

int GpioPwmThread::start_() {
    try {
        _thread = std::thread(&GpioPwmThread::run, this);
    } catch (const std::system_error& e) {
        return -e.code().value();
    }
    return 0;
}

void GpioPwmThread::run() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        if (_waves.empty()) {
            _changed.wait(lock);
            continue;
        }
        const auto next = std::min_element(_waves.begin(), _waves.end(), [](const Wave& a, const Wave& b) {
                              return a.next < b.next;
                          })->next;
        // Can wake before the edge, for a new wave or spuriously, so the time is read again and
        // waves not yet due are left alone.
        _changed.wait_until(lock, next);
        const auto now = Clock::now();
        for (Wave& wave : _waves) {
            if (wave.next <= now) toggle_(wave, now);
        }
    }
}

void GpioPwmThread::toggle_(Wave& wave, Clock::time_point now) {
    wave.level ^= 1;
    const int error = _write(wave.fd, wave.level);
    if (error != 0 && !wave.failureLogged) {
        gpioLogger()->error("GpioPwmThread::run(): writing level {} failed: {}", wave.level,
                            std::error_code(error, std::generic_category()).message());
        wave.failureLogged = true;
    }
    const auto half = wave.level ? wave.high : wave.low;
    // Counted from the planned edge, not from now, so small wake-up delays do not add up.
    wave.next += half;
    // A thread that fell behind restarts the phase instead of catching up with a burst.
    if (wave.next <= now) wave.next = now + half;
}
