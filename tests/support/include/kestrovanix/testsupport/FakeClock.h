#pragma once
// A steady clock that stands still until the test moves it: a test that must see a bound pass
// sets the time past it instead of sleeping.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace KxTest {

class FakeClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const { return TimePoint(TimePoint::duration(_now->load())); }
    void set(TimePoint time) { *_now = time.time_since_epoch().count(); }
    void advance(std::chrono::steady_clock::duration by) { *_now += by.count(); }
    // The clock for a seam; it may be called after this object has gone (a detached thread).
    std::function<TimePoint()> function() const {
        return [now = _now] { return TimePoint(TimePoint::duration(now->load())); };
    }

private:
    // An hour in, so that times before the start are still positive.
    std::shared_ptr<std::atomic<TimePoint::rep>> _now = std::make_shared<std::atomic<TimePoint::rep>>(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::hours(1)).count());
};

}  // namespace KxTest
