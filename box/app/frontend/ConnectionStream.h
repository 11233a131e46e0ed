#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// One connection as the HTTP library reads and writes it during one exchange: first the bytes the
// server has already received, then the socket. Every wait is bounded: a read by its timeout and by
// the exchange's read deadline, a write by its timeout, so a slow client holds a worker only so long.
class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    // Bytes taken from a connection's socket at a time.
    static constexpr std::size_t receiveChunk = 16 * 1024;

    struct Timeouts {
        std::chrono::milliseconds read;
        std::chrono::milliseconds write;
    };

    // received: what the server read ahead on the connection; reads take from its front, refill it
    // when it runs dry, and leave in it what they did not deliver.
    ConnectionStream(int fd, std::string& received, Timeouts timeouts, Clock::time_point readDeadline);
    // What was received and not delivered stays in received, at its front: the next request's bytes.
    ~ConnectionStream() override;
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return _fd; }

    // Bytes handed to the HTTP library so far.
    std::size_t delivered() const { return _delivered; }

private:
    // Waits for the events up to the limit, cut at the read deadline for reads.
    bool await(short events, std::chrono::milliseconds limit) const;
    // The call once the socket is ready for it; -1 when the wait runs out first or the call fails.
    ssize_t transfer(short events, std::chrono::milliseconds limit, const std::function<ssize_t()>& call) const;

    int _fd;
    std::string& _received;
    std::size_t _offset = 0;  // of the next byte of _received to deliver
    std::size_t _delivered = 0;
    Timeouts _timeouts;
    Clock::time_point _readDeadline;
};
