#pragma once

#include "frontend/RequestHeadScanner.h"
#include "system/Descriptor.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The HTTP library's routes and answers behind a front of our own that keeps its workers free for
// the clients that are ready. One thread reads the request heads of every connection at once, each
// within a deadline and the head limits, so a client that is slow or idle holds only its socket;
// a whole head goes to a worker, which reads the body, runs the route and answers. Connections,
// requests waiting for a worker and requests per connection are bounded.
class BoundedHttpServer : public httplib::Server {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // More than the slow routes (a package list refresh, a download to a slow reader) can hold.
        std::size_t workers = 32;
        // Past it a new connection closes the one that has waited longest for its head.
        std::size_t connections = 512;
        std::size_t waitingRequests = 64;  // past it: 503
        std::size_t requestsPerConnection = 100;
        std::chrono::milliseconds headDeadline{10000};  // from the connection's last answer, or its opening
        std::chrono::milliseconds bodyDeadline{30000};  // from the end of the head
        std::chrono::milliseconds readTimeout{5000};
        std::chrono::milliseconds writeTimeout{5000};
        // A refused request's connection is read and dropped so long, so that the client sees the answer.
        std::chrono::milliseconds lingerTime{2000};
        // At a stop the answers in the workers' hands go out first, so long; then their connections end.
        std::chrono::milliseconds stopGrace{5000};
    };

    BoundedHttpServer();
    explicit BoundedHttpServer(Limits limits);
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Listens on the address and port, 0 for a free one. The port, or -1 with errno saying why.
    int bindAndListen(const std::string& address, int port);
    // Serves on the calling thread until stop(); returns at once when nothing listens or stop() came first.
    void serve();
    // Ends serve() once the requests in the workers' hands are answered; from any thread, any time.
    void stop();

private:
    struct Connection {
        Descriptor socket;
        std::string received;  // read ahead of the HTTP library: the head so far, and what follows it
        RequestHeadScanner head;
        std::size_t headLength = 0;  // of the head handed on, with what the server added to it
        Clock::time_point deadline;  // of the head, or of the lingering after a refusal
        bool lingering = false;
        std::size_t requests = 0;
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // The serving thread's side.
    void acceptAll_();
    void admit_(Descriptor socket);
    // Makes room: closes the connection nearest its deadline, the one that has waited longest for
    // its head, or a refused one. False when none is reading.
    bool closeOldest_();
    void receive_(int fd);
    void examine_(int fd);
    void dispatch_(int fd);
    void refuse_(Connection& connection, const char* statusLine);
    void takeReturned_();
    void sweep_();
    // False when the kernel cannot take the socket in (or out) of the watched set.
    bool watch_(int fd, bool watched);
    void close_(int fd);
    bool stopping() const;
    void finish_();

    // The workers' side.
    void work_();
    // Answers one request; true when the connection stays open for the next.
    bool exchange_(Connection& connection);

    const Limits _limits;
    Descriptor _listener;
    Descriptor _epoll;
    Descriptor _wake;  // an eventfd: a returned connection or a stop
    // Connections reading a head or lingering; only the serving thread touches them.
    std::unordered_map<int, ConnectionPtr> _reading;
    std::atomic<std::size_t> _open{0};  // every connection, wherever it is
    bool _accepting = true;             // off while the process is out of descriptors

    mutable std::mutex _mutex;  // guards the members below
    std::condition_variable _requestWaiting;
    std::condition_variable _requestDone;
    std::deque<ConnectionPtr> _waiting;    // whole heads for the workers
    std::vector<ConnectionPtr> _returned;  // kept alive, back to the serving thread
    std::set<int> _working;                // sockets in the workers' hands: shut down at a stop
    bool _stopping = false;

    std::vector<std::thread> _workers;
};
