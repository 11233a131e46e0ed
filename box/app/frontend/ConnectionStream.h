#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// One exchange on a connection as the HTTP library reads and writes it: the library reads the
// request that the server has received whole, head and body, and nothing past it, so it cannot
// read more of the connection than the server has framed; a write waits at most its timeout for
// the client to take bytes, so a slow reader holds a worker only so long per wait, and a client
// that took nothing in that time has its connection reset at the close. The answer's head
// is held until its body's first bytes and leaves with them: as a segment of its own it would wait
// for the client's delayed acknowledgement before the body could follow.
class ConnectionStream : public httplib::Stream {
public:
    // request: stays alive and unchanged for the stream's life.
    ConnectionStream(int fd, std::string_view request, std::chrono::milliseconds writeTimeout);
    // Sends a head still held; when the client does not take it, the connection is shut down, as
    // its answer would be cut short.
    ~ConnectionStream() override;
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

private:
    // What is held, then data, whole; false when the client does not take them in time.
    bool send_(std::string_view data);

    int _fd;
    std::string_view _request;
    std::size_t _offset = 0;  // of the next byte to deliver
    std::chrono::milliseconds _writeTimeout;
    bool _written = false;  // the first write, the head, came
    std::string _held;
};
