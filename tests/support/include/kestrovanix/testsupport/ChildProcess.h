#pragma once
// A program in a child process, its standard output and error read through pipes; killed when
// the object goes.

#include <kestrovanix/testsupport/Eventually.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace KxTest {

class ChildProcess {
public:
    // Starts program with args. The child inherits the environment, less the variables whose
    // names start with dropPrefix (so that the caller's own do not leak in), plus environment
    // ("NAME=value" each).
    ChildProcess(const std::string& program, std::vector<std::string> args, std::vector<std::string> environment = {},
                 const std::string& dropPrefix = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        for (char** e = environ; *e != nullptr; ++e) {
            if (dropPrefix.empty() || std::string(*e).rfind(dropPrefix, 0) != 0) environment.emplace_back(*e);
        }
        std::string name = program;
        std::vector<char*> envp, argv{name.data()};
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        _out = out[0];
        _err = err[0];
        if (rc != 0) throw std::runtime_error("posix_spawn " + program + " failed");
    }
    ~ChildProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_out);
        ::close(_err);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads until text appears on standard output (or error), or the time is up; a quiet spell
    // (a slow sanitizer start) does not end the wait.
    bool awaitOutput(const std::string& text, bool onError = false, std::chrono::seconds limit = waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::string& seen = onError ? _errText : _outText;
        // A child logging at trace level writes megabytes: each look covers only what came since.
        std::size_t from = 0;
        while (seen.find(text, from) == std::string::npos) {
            from = seen.size() >= text.size() ? seen.size() - text.size() + 1 : 0;
            if (std::chrono::steady_clock::now() > end) return false;
            // Closed pipes answer at once.
            if (!readSome(500)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Takes in what the child wrote so far; one that never pauses does not hold it past a second.
    void poll() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (readSome(0) && std::chrono::steady_clock::now() < end) {
        }
    }
    void signal(int sig) { ::kill(_pid, sig); }
    // Sends sig and waits for the exit code, as awaitExit. ThreadSanitizer's runtime holds a
    // signal back until the thread that took it enters one of its wrappers, which a thread parked
    // in a system call may not do for a long time; there the signal is sent again each second.
    int terminateWith(int sig) {
#ifdef __SANITIZE_THREAD__
        for (int attempt = 0; attempt < 20; ++attempt) {
            signal(sig);
            if (const int code = awaitExit(std::chrono::seconds(1)); code != -1 || _pid == -1) return code;
        }
        return -1;
#else
        signal(sig);
        return awaitExit();
#endif
    }
    // The exit code, -1 when it was ended by a signal or did not end in time.
    int awaitExit(std::chrono::seconds limit = waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                while (readSome(100)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Closed pipes answer at once, before the process can be waited for.
            if (!readSome(50)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool running() const {
        return _pid > 0;
    }
    const std::string& out() const {
        return _outText;
    }
    const std::string& err() const {
        return _errText;
    }

private:
    // False when nothing came within the wait.
    bool readSome(int waitMs) {
        pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) <= 0) return false;
        bool got = false;
        char buffer[65536];
        for (auto [fd, text] : {std::pair{_out, &_outText}, std::pair{_err, &_errText}}) {
            const pollfd& p = fd == _out ? fds[0] : fds[1];
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<std::size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t _pid = -1;
    int _out = -1;
    int _err = -1;
    std::string _outText;
    std::string _errText;
};

}  // namespace KxTest
