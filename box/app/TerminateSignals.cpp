/*
 * Turns a signal into an ordinary function call by way of a pipe. The constructor publishes the
 * write end in signalWriteFd, handleSignal writes the signal number there, and run() reads it on
 * its own thread and calls back. The destructor ends that thread with a zero byte, which no signal
 * number equals.
 */
#include "TerminateSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace {

std::atomic<int> signalWriteFd{-1};
constexpr char quitByte = 0;

bool isTerminateSignal(int sig) {
    return sig == SIGINT || sig == SIGQUIT || sig == SIGTSTP;
}

}  // namespace

void handleSignal(int sig) {
    const int fd = signalWriteFd.load();
    if (!isTerminateSignal(sig) || fd < 0) return;
    // The write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const char byte = static_cast<char>(sig);
    // A full pipe already holds a request, so a lost byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    errno = savedErrno;
}

TerminateSignals::TerminateSignals(std::ostream& out, std::function<void()> onSignal)
    : _out(out), _onSignal(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "TerminateSignals: pipe");
    _readFd = fds[0];
    _writeFd = fds[1];
    ::fcntl(_writeFd, F_SETFL, O_NONBLOCK);
    int expected = -1;
    // Succeeds only while the slot holds -1, so a second living object closes its own pipe and
    // throws.
    if (!signalWriteFd.compare_exchange_strong(expected, _writeFd)) {
        ::close(_readFd);
        ::close(_writeFd);
        throw std::logic_error("TerminateSignals: another one is installed");
    }
    // The pipe already exists and keeps a signal that arrives before the thread starts reading.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) std::signal(sig, handleSignal);
    _thread = std::thread([this] { run(); });
}

TerminateSignals::~TerminateSignals() {
    signalWriteFd.store(-1);
    const char byte = quitByte;
    while (::write(_writeFd, &byte, 1) < 0 && errno == EINTR) {
    }
    _thread.join();
    ::close(_readFd);
    ::close(_writeFd);
}

void TerminateSignals::run() {
    while (true) {
        char byte = quitByte;
        const ssize_t got = ::read(_readFd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == quitByte) return;
        _out << "TERMINATE SIGNAL RECEIVED" << std::endl;
        _onSignal();
    }
}
