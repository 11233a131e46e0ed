#pragma once

#include "frontend/MemoryTrimmer.h"
#include "frontend/RequestAdmission.h"
#include "frontend/RequestHeadScanner.h"
#include "frontend/RouteHold.h"
#include "system/Descriptor.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The HTTP library's routes and answers behind a front of our own, the one gate of every request.
// One thread reads every connection's requests, head and body, each within its deadline and
// limits, and refuses from the head alone what the library would read without a bound, so a client
// that is slow or idle holds only its socket and a buffer of at most a head and a body. A whole
// request goes to a worker, which runs the route on it and writes the answer. Connections, requests
// per connection, and the queue, the workers and the slow routes that one client address holds
// are bounded. So are the answers a client leaves unread: its next request waits while they are
// many. A client that reads, however slowly, gets every byte; a connection is reset only once its
// client has taken nothing of its answers for their limit, so that the kernel does not keep them
// after the close, and one the front ends with answers unsent is kept until they are taken. The
// library is reached only through this front: routes are registered here with their rule at the gate.
class BoundedHttpServer : private httplib::Server {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = httplib::Server::Handler;
    using ExceptionHandler = httplib::Server::ExceptionHandler;
    using PreRoutingHandler = httplib::Server::HandlerWithResponse;

    struct Limits {
        // More than the slow routes (a package list refresh, a download to a slow reader) can hold.
        std::size_t workers = 32;
        // Past it a new connection closes one the front has ended, else the one that has waited
        // longest for its head.
        std::size_t connections = 512;
        // The queue, the workers and the slow routes that the client addresses share.
        RequestAdmission::Limits admission{};
        std::size_t requestsPerConnection = 100;
        std::size_t bodyBytes = 64 * 1024;              // past it: 413
        std::chrono::milliseconds headDeadline{10000};  // from the connection's last answer, or its opening
        std::chrono::milliseconds bodyDeadline{30000};  // from the end of the head
        // Each wait for the client to take bytes of an answer; past it the answer is cut.
        std::chrono::milliseconds writeTimeout{5000};
        // A download's client that takes nothing so long is reset; one paused in a browser goes on.
        std::chrono::milliseconds downloadUntaken{60000};
        // A refused request's connection is read and dropped so long, so that the client sees the answer.
        std::chrono::milliseconds lingerTime{2000};
        // At a stop the answers in the workers' hands go out first, so long; then their connections end.
        std::chrono::milliseconds stopGrace{5000};
    };

    using Hold = RouteHold;

    BoundedHttpServer();
    explicit BoundedHttpServer(Limits limits);
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Before serve(). A GET route, also run for HEAD.
    void get(const std::string& path, Handler handler, Hold hold = Hold::Briefly);
    // Before serve(). A POST route whose body is read whole first; a body that the library would
    // read for any other method or path is refused (404) unread.
    void post(const std::string& path, Handler handler);
    // Before serve(). Static files of the folder under the prefix; false when it is not a folder.
    bool mount(const std::string& prefix, const std::string& folder);
    void onException(ExceptionHandler handler);
    // Before every route: a Handled answer is the request's, and no route runs.
    void beforeRouting(PreRoutingHandler handler);

    // Listens on the address and port, 0 for a free one. The port, or -1 with errno saying why.
    int bindAndListen(const std::string& address, int port);
    // Serves on the calling thread until stop(); returns at once when nothing listens or stop()
    // came first. Also when it leaves by an exception, its workers have ended.
    void serve();
    // Ends serve() once the requests in the workers' hands are answered; from any thread, any time.
    void stop();

private:
    // Draining: the answers wait for the client to read them before its next request is taken.
    // Closing: shut for writing, ended once the client has taken its answers.
    enum class Phase { Head, Body, Lingering, Draining, Closing };

    struct Connection {
        Descriptor socket;
        std::string address;   // the client's, for its shares
        std::string received;  // the request so far, and what follows it
        Phase phase = Phase::Head;
        RequestHeadScanner head;
        std::size_t requestLength = 0;  // of a whole head, as handed on, with its body
        // Of the head, the body or the lingering after a refusal; while its answers wait for the
        // client, of the client's next take.
        Clock::time_point deadline;
        std::size_t unsentMark = 0;  // of its answers, UnsentBytes::mark
        Clock::time_point markedAt;
        // How long its client may take nothing of its answers: the download's limit after a download.
        std::chrono::milliseconds untakenLimit{};
        std::size_t requests = 0;
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // The serving thread's side.
    void acceptAll_();
    void admit_(Descriptor socket, std::string address);
    // Makes room: resets a connection the front has ended, else closes the connection nearest its
    // deadline, the one that has waited longest for its head or body, or a refused one. False when
    // none is reading.
    bool closeOldest_();
    static void startDeadline_(Connection& connection, std::chrono::milliseconds length);
    void receive_(int fd);
    void examine_(int fd);
    // Refuses, or goes on to the body, from the head alone.
    void takeHead_(int fd);
    // Says "100 Continue" where the client may take it and it goes whole.
    void sayContinue_(const Connection& connection) const;
    Hold holdOf_(const RequestHeadScanner& head) const;
    // Queues a whole request for the workers, or refuses it past its shares.
    void dispatch_(int fd);
    void refuse_(Connection& connection, const char* statusLine, const char* fields = "");
    void takeReturned_();
    // Follows a connection whose answers wait for its client: resumed or closed once they are taken,
    // its deadline moved by each take, reset once it is up.
    void followHeld_(int fd);
    // Takes the next request of a connection whose client has read its answers down to the bound.
    void resume_(int fd);
    void sweep_();
    // Answers 503 to the requests that have waited too long for a worker.
    void refuseExpired_();
    // False when the kernel cannot take the socket in (or out) of the watched set.
    bool watch_(int fd, bool watched);
    void close_(int fd);
    // Ends a connection: closed when its client has taken its answers, reset when it has taken
    // none of them for their limit, else shut for writing and kept until one or the other.
    void end_(int fd);
    // Closes a connection for want of progress: reset when its client took nothing of its answers
    // since its deadline began.
    void giveUp_(int fd);
    void reset_(int fd);
    // A buffer down to what it holds; memory is handed back to the system soon after a large one.
    // From any thread.
    void giveBack_(std::string& buffer);
    bool stopping() const;
    void finish_();

    // The workers' side.
    void work_();
    // Answers one request; true when the connection stays open for the next. One that does not is
    // left Closing when its client is still to take its answers, else closed (reset when the client
    // took nothing of them).
    bool exchange_(Connection& connection);
    // Says so in an answer after which the connection closes.
    void markLastAnswer_(const httplib::Request& request, httplib::Response& response) const;

    const Limits _limits;
    std::set<std::string> _bodyPaths;       // set before serve(), read by the serving thread
    std::map<std::string, Hold> _getHolds;  // of the GET routes that do not answer briefly
    Descriptor _listener;
    Descriptor _epoll;
    Descriptor _wake;  // an eventfd: a returned connection or a stop
    // Connections reading a request or lingering; only the serving thread touches them.
    std::unordered_map<int, ConnectionPtr> _reading;
    std::vector<char> _chunk;           // the serving thread's, for each read of a socket
    std::atomic<std::size_t> _open{0};  // every connection, wherever it is
    bool _accepting = true;             // off while the process is out of descriptors
    // Hands freed memory back to the system after large buffers went, at most once a second.
    MemoryTrimmer _trimmer;

    // Which waiting request a worker takes next, and what each address holds.
    RequestAdmission _admission;

    mutable std::mutex _mutex;  // guards the members below
    std::condition_variable _requestDone;
    std::unordered_map<int, ConnectionPtr> _queued;  // whole requests for the workers, by socket
    std::vector<ConnectionPtr> _returned;            // kept alive, back to the serving thread
    std::set<int> _working;                          // sockets in the workers' hands: shut down at a stop
    bool _stopping = false;

    std::vector<std::thread> _workers;
};
