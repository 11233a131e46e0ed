#pragma once

#include <functional>
#include <ostream>
#include <thread>

// SIGINT, SIGQUIT and SIGTSTP end the service. The handler only writes the signal to a pipe; a
// thread of this object prints "TERMINATE SIGNAL RECEIVED" and calls onSignal, where locking,
// logging and reaching the singleton are safe. One per process.
class TerminateSignals {
public:
    TerminateSignals(std::ostream& out, std::function<void()> onSignal);
    // Ends the thread; signals that come later are ignored.
    ~TerminateSignals();
    TerminateSignals(const TerminateSignals&) = delete;
    TerminateSignals& operator=(const TerminateSignals&) = delete;

private:
    void run();

    std::ostream& _out;
    const std::function<void()> _onSignal;
    int _readFd = -1;
    int _writeFd = -1;
    std::thread _thread;
};

// The handler of the three signals; writes the number to the pipe of the living TerminateSignals.
void handleSignal(int sig);
