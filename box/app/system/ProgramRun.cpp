#include "system/ProgramRun.h"

#include "system/Descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Both ends close on exec: only the copies placed on 1 and 2 reach the program.
struct Pipe {
    Descriptor read;
    Descriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
    return {Descriptor(fds[0]), Descriptor(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() {
        if (const int error = posix_spawn_file_actions_init(&_actions)) {
            throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
        }
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void check(int error) const {
        if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions");
    }
    posix_spawn_file_actions_t* get() { return &_actions; }

private:
    posix_spawn_file_actions_t _actions;
};

// The inherited environment with the call's variables replacing any of the same name.
std::vector<std::string> environmentOf(const ProgramCall& call) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [added, value] : call.environment) replaced = replaced || added == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : call.environment) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Spawn attributes that put a program that may be ended in a process group of its own, so that
// what it starts ends with it.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool ownGroup) {
        if (const int error = posix_spawnattr_init(&_attributes)) {
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
        if (ownGroup) {
            posix_spawnattr_setpgroup(&_attributes, 0);
            posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETPGROUP);
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
};

bool mayBeEnded(const ProgramCall& call) {
    return call.timeLimit || call.cancel >= 0;
}

pid_t spawn(const ProgramCall& call, const Descriptor& output, const Descriptor& errors) {
    SpawnActions actions;
    actions.check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), output.get(), STDOUT_FILENO));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), errors.get(), STDERR_FILENO));

    std::vector<std::string> arguments{call.program};
    arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
    std::vector<std::string> environment = environmentOf(call);
    const SpawnAttributes attributes(mayBeEnded(call));
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, call.program.c_str(), actions.get(), attributes.get(),
                                   pointersTo(arguments).data(), pointersTo(environment).data());
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), call.program);
    }
    return pid;
}

struct Source {
    int fd;
    std::string* text;  // null for the program's exit, watched through a pidfd
};

using Clock = std::chrono::steady_clock;

// Takes what a ready source has; true once it has reached its end.
bool drain(const Source& source) {
    if (source.text == nullptr) return true;  // a pidfd is ready once its program has exited
    char buffer[4096];
    const ssize_t got = ::read(source.fd, buffer, sizeof(buffer));
    if (got > 0) {
        source.text->append(buffer, static_cast<std::size_t>(got));
        return false;
    }
    if (got == 0) return true;
    if (errno != EINTR) throwErrno("read");
    return false;
}

enum class Awaited { end, deadline, cancel };

// Follows every source until it reaches its end, dropping each source that does, unless the
// deadline comes or cancel becomes readable first (-1: no cancel).
Awaited awaitEnd(std::vector<Source>& sources, std::optional<Clock::time_point> deadline, int cancel = -1) {
    while (!sources.empty()) {
        std::vector<pollfd> polled;
        for (const Source& source : sources) polled.push_back({source.fd, POLLIN, 0});
        if (cancel >= 0) polled.push_back({cancel, POLLIN, 0});
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Awaited::deadline;
            wait = static_cast<int>(left.count());
        }
        const int ready = ::poll(polled.data(), polled.size(), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll");
        }
        const bool cancelled = cancel >= 0 && polled.back().revents != 0;
        for (std::size_t i = sources.size(); i-- > 0;) {
            if (polled[i].revents != 0 && drain(sources[i])) {
                sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // A program that has just ended is not ended again.
        if (cancelled && !sources.empty()) return Awaited::cancel;
    }
    return Awaited::end;
}

// Ends the program's group: politely first, then for good when it neither exits nor closes its
// output.
void endGroup(pid_t pid, std::vector<Source>& sources) {
    constexpr std::chrono::seconds grace{2};
    ::kill(-pid, SIGTERM);
    if (awaitEnd(sources, Clock::now() + grace) != Awaited::end) ::kill(-pid, SIGKILL);
}

// The program's exit as a descriptor that poll reports ready; the program is not reaped yet, so
// its pid still names it.
Descriptor exitOf(pid_t pid) {
    // Through syscall: Debian 12's C library declares pidfd_open without C linkage for C++.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) throwErrno("pidfd_open");
    return Descriptor(static_cast<int>(fd));
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid");
    }
    return Utils::exitStatusOf(status);
}

}  // namespace

int Utils::exitStatusOf(int waitStatus) {
    if (waitStatus == -1) return -1;
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ProgramResult Utils::runProgram(const ProgramCall& call) {
    Pipe output = makePipe();
    std::optional<Pipe> errors;
    if (!call.mergeStandardError) errors = makePipe();

    const pid_t pid = spawn(call, output.write, errors ? errors->write : output.write);
    // Our write ends go first, so the pipes reach their end when the program closes its copies.
    output.write.reset();
    if (errors) errors->write.reset();

    ProgramResult result;
    std::vector<Source> sources{{output.read.get(), &result.output}};
    if (errors) sources.push_back({errors->read.get(), &result.errorOutput});
    std::optional<Clock::time_point> deadline;
    Descriptor exited;
    try {
        if (call.timeLimit) deadline = Clock::now() + *call.timeLimit;
        if (mayBeEnded(call)) {
            // The limit and the cancel hold as well for a program that has closed its output.
            exited = exitOf(pid);
            sources.push_back({exited.get(), nullptr});
        }
        const Awaited awaited = awaitEnd(sources, deadline, call.cancel);
        if (awaited != Awaited::end) {
            result.timedOut = awaited == Awaited::deadline;
            result.cancelled = awaited == Awaited::cancel;
            endGroup(pid, sources);
        }
    } catch (...) {
        // Closing the pipes ends a program still writing (SIGPIPE); it is reaped either way. One
        // that may be ended is no longer watched, so it is ended rather than waited for without
        // bound.
        output.read.reset();
        if (errors) errors->read.reset();
        if (mayBeEnded(call)) ::kill(-pid, SIGKILL);
        waitFor(pid);
        throw;
    }
    result.exitStatus = waitFor(pid);
    return result;
}
