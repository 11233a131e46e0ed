#pragma once

#include "frontend/ReadingSign.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One exchange on a connection as the HTTP library reads and writes it: the library reads the
// request that the server has received whole, head and body, and nothing past it, so it cannot
// read more of the connection than the server has framed; a write of a brief route's answer waits
// only so long for the client to take bytes, so a slow reader holds a worker only so long, and a
// client that took nothing in that time is abandoned: its connection is to be reset at the close.
// A download's writes wait for as long as it takes; the server ends one that must give way by
// shutting its socket down. The answer's head is held until its body's first bytes and leaves with
// them: as a segment of its own it would wait for the client's delayed acknowledgement before the
// body could follow.
class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    // How long a write waits for the client to take bytes.
    struct Patience {
        // Each wait's, for a brief route's answer.
        std::chrono::milliseconds limit{};
        // For a download, whose waits have no limit: where the time of its client's last take is
        // published, for the server to choose which paused download gives way; the signs of its
        // client's reading, counted from the stream's start; and where the time of the last of them
        // is published once its client is a reader, for the server to see its address reading.
        std::atomic<Clock::time_point>* lastTake = nullptr;
        ReadingSign* reading = nullptr;
        std::atomic<Clock::time_point>* lastRead = nullptr;
    };

    // request: stays alive and unchanged for the stream's life.
    ConnectionStream(int fd, std::string_view request, Patience patience);
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    // 0 past the request's end.
    ssize_t read(char* ptr, size_t size) override;
    // All of it, or -1.
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return _fd; }

    // Sends a head still held, once the library is done; false when the client does not take it.
    bool finish();
    // A wait ended with the client having taken nothing: the connection is to be reset.
    bool abandoned() const { return _abandoned; }
    // A download's: whether its last look, every 250 ms, saw its client reading.
    bool readAtLastLook() const { return _readAtLastLook; }

private:
    // Whether the socket can take bytes before the client has taken nothing for the limit.
    bool awaitWritable_() const;
    // For a download: publishes the times of its client's takes and reading, looked for once in a while.
    void followTakes_() const;
    // What is held, then data, whole; false when the client does not take them in time.
    bool send_(std::string_view data);

    int _fd;
    std::string_view _request;
    std::size_t _offset = 0;  // of the next byte to deliver
    Patience _patience;
    mutable bool _abandoned = false;
    bool _written = false;  // the first write, the head, came
    std::string _held;
    mutable std::uint64_t _seenMark;  // UnsentBytes::mark, at the last take seen
    mutable Clock::time_point _lookedAt;
    mutable bool _readAtLastLook = false;
};
