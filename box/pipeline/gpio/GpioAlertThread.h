#pragma once

#include <poll.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gpio/LgGpio.h"

// The one thread that waits on the descriptors of the lines claimed for alerts and hands each read's
// edges to the line's callback as one batch. Lines are named by (handle, line). The thread starts
// with the first watched line and ends with the object.
class GpioAlertThread {
public:
    // What the thread needs of its backend.
    class Lines {
    public:
        // Waits until one of the descriptors has events; 0 or an errno value.
        virtual int pollLines(pollfd* fds, std::size_t count, int& ready) = 0;
        // Reads what waits on a line's descriptor into alerts (gpio, level and time of each edge): their
        // number, or a negative errno value.
        virtual int readAlerts(int fd, lgGpioAlert_s* alerts, int capacity) = 0;

    protected:
        ~Lines() = default;
    };

    explicit GpioAlertThread(Lines& lines);
    ~GpioAlertThread();
    GpioAlertThread(const GpioAlertThread&) = delete;
    GpioAlertThread& operator=(const GpioAlertThread&) = delete;

    // A null callback drops the line's callback.
    void setCallback(int handle, int line, lgGpioAlertsFunc_t callback, void* user);
    // Starts waiting on the line's descriptor; chip goes into every report. 0, or a negative errno
    // value when the thread cannot start.
    int watch(int handle, int line, int chip, int fd);
    // Stops waiting on the line. When it returns, the thread no longer uses the line's descriptor and
    // none of its callbacks runs or starts; from inside a callback it only ensures that no further
    // one starts.
    void unwatch(int handle, int line);
    // unwatch, and the line's callback is dropped too.
    void forget(int handle, int line);
    void forgetChip(int handle);
    // Ends and joins the thread; the owner calls it before it closes the descriptors.
    void stop();

private:
    struct Key {
        int handle;
        int line;
        auto operator<=>(const Key&) const = default;
    };
    struct Watch {
        int fd;
        int chip;
        // Tells a watch from a later one of the same line that reuses the descriptor number.
        std::uint64_t serial;
    };
    struct Callback {
        lgGpioAlertsFunc_t function;
        void* user;
    };
    struct Polled {
        Key key;
        Watch watch;
    };

    void run();
    void deliver(const Polled& polled);
    int start_();
    void wake_();
    void awaitNewRound_(std::unique_lock<std::mutex>& lock);

    Lines& _lines;
    // Guards everything below but the poll lists and the batch, which only the thread touches.
    std::mutex _mutex;
    std::condition_variable _roundStarted;
    std::map<Key, Watch> _watches;
    std::map<Key, Callback> _callbacks;
    std::uint64_t _nextSerial = 0;
    // Poll sets built so far: forget waits for one built after its change.
    std::uint64_t _rounds = 0;
    bool _running = false;
    bool _stopping = false;
    int _wakeFd = -1;
    std::thread::id _threadId;
    std::thread _thread;

    std::vector<pollfd> _pollFds;
    std::vector<Polled> _polled;
    std::array<lgGpioAlert_s, 64> _batch{};
};
