#pragma once
// The threads of this process as the kernel sees them (/proc/self/task), for tests that wait
// for workers they cannot reach: a worker woken by the test shows as running from the wake on
// until it has done its work and waits again, so once every other thread waits, what the test
// handed over has been taken in.

#include <kestrovanix/testsupport/Eventually.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace KxTest {

namespace ThreadsDetail {

// Calls f with the id of every thread of this process.
template <class F>
void forEachThread(F&& f) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') f(std::string(entry->d_name));
    }
    closedir(dir);
}

// The state letter of /proc/self/task/ID/stat ("ID (name) S ..."; the name may hold blanks and
// parentheses); 'X' for a thread that has gone. A thread that ends between the listing and the
// read fails the read with ESRCH, which a stream would throw, so the file is read plainly.
inline char stateOf(const std::string& id) {
    const int fd = ::open(("/proc/self/task/" + id + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 'X';
    char buffer[512];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const std::string stat(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

// Whether every thread of this process but the caller is in one of states (letters of
// /proc/.../stat, 'X' for gone); count takes the threads listed, the caller's included.
inline bool othersIn(std::string_view states, int& count) {
    const std::string self = std::to_string(gettid());
    bool all = true;
    count = 0;
    forEachThread([&](const std::string& id) {
        ++count;
        all = all && (id == self || states.find(stateOf(id)) != std::string_view::npos);
    });
    return all;
}

}  // namespace ThreadsDetail

// Threads of this process, the caller's included.
inline int threadCount() {
    int count = 0;
    ThreadsDetail::forEachThread([&](const std::string&) { ++count; });
    return count;
}

// Every thread of this process but the caller waits in the kernel (a condition, a lock, a
// socket, a timer) or has ended.
inline bool otherThreadsWait() {
    int count = 0;
    return ThreadsDetail::othersIn("SZX", count);
}

// Threads of this process once none is on its way out, every other one asleep: a thread that
// was joined may still be listed for a moment, until the kernel has released it.
inline int steadyThreadCount() {
    int count = 0;
    eventually([&] { return ThreadsDetail::othersIn("S", count); }, waitLimit, std::chrono::microseconds(200));
    return count;
}

// Waits until every other thread waits; false when they still do not at the end of limit. Looks
// often: tests call it once a frame.
inline bool othersSettle(std::chrono::milliseconds limit = waitLimit) {
    return eventually(otherThreadsWait, limit, std::chrono::microseconds(200));
}

}  // namespace KxTest
