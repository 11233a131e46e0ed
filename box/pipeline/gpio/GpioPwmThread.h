#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Software PWM: one thread toggles the output lines whose duty lies between 0 and 100 percent.
// Lines are named by their request descriptors. The thread starts with the first such line and
// ends with the object.
class GpioPwmThread {
public:
    // Drives a line to a level; 0 or an errno value.
    using Write = std::function<int(int fd, int level)>;

    explicit GpioPwmThread(Write write);
    ~GpioPwmThread();
    GpioPwmThread(const GpioPwmThread&) = delete;
    GpioPwmThread& operator=(const GpioPwmThread&) = delete;

    // Replaces the line's setting: duty 0 holds it low and 100 high, anything between starts a wave
    // high. 0, or a negative errno value when the first level cannot be written or the thread cannot
    // start (the line then runs no wave).
    int set(int fd, float frequency, float dutyPercent);
    // When it returns, the thread writes nothing more to the line.
    void forget(int fd);

private:
    using Clock = std::chrono::steady_clock;
    struct Wave {
        int fd;
        Clock::duration high;
        Clock::duration low;
        int level;
        Clock::time_point next;
        // A failing line is logged once per setting, not at every edge.
        bool failureLogged;
    };

    void run();
    void toggle_(Wave& wave, Clock::time_point now);
    void forget_(int fd);
    int start_();

    Write _write;
    // Guards the waves and the stop flag; level writes happen under it, so a replaced or forgotten
    // setting writes nothing late.
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Wave> _waves;
    bool _stopping = false;
    std::thread _thread;
};
