#pragma once

#include "frontend/ConnectionCounts.h"
#include "frontend/GiveWay.h"
#include "frontend/MemoryTrimmer.h"
#include "frontend/ReadingSign.h"
#include "frontend/RequestAdmission.h"
#include "frontend/RequestHeadScanner.h"
#include "frontend/RouteHold.h"
#include "frontend/UnsentBytes.h"
#include "system/Descriptor.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// many, and what the sockets of ended and held-back connections hold together is within a budget.
// When room is needed, clients that read nothing go before readers (GiveWay), a client being seen
// reading by a sign its kernel cannot give alone (ReadingSign). A client that reads, however slowly,
// gets every byte; a paused download is kept while nobody needs its room. Every connection ends by
// one rule: reset when it goes to make room, or when its client took nothing of its answers since
// they were last looked at, so that the kernel does not keep them after the close; closed
// otherwise, also one that goes for room with nothing left to send while its FIN can go at once.
// The library is reached only through this front: routes are registered here with their rule at
// the gate.
class BoundedHttpServer : private httplib::Server {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = httplib::Server::Handler;
    using ExceptionHandler = httplib::Server::ExceptionHandler;
    using PreRoutingHandler = httplib::Server::HandlerWithResponse;

    struct Limits {
        // More than the slow routes (a package list refresh, a download to a slow reader) can hold.
        std::size_t workers = 32;
        // Past it a new connection resets one, in GiveWay's order.
        std::size_t connections = 512;
        // The queue, the workers and the slow routes that the client addresses share.
        RequestAdmission::Limits admission{};
        std::size_t requestsPerConnection = 100;
        std::size_t bodyBytes = 64 * 1024;              // past it: 413
        std::chrono::milliseconds headDeadline{10000};  // from the connection's last answer, or its opening
        std::chrono::milliseconds bodyDeadline{30000};  // from the end of the head
        // Each wait for the client to take bytes of an answer other than a download; past it the
        // answer is cut.
        std::chrono::milliseconds writeTimeout{5000};
        // A download whose client has taken nothing so long gives way when its room is needed: a
        // slow slot, the held bytes or a connection. Until then a paused download goes on.
        std::chrono::milliseconds downloadUntaken{60000};
        // What the sockets of the connections the front has ended or held back may hold unsent, all
        // together: their held bytes. Past it held connections are reset, in GiveWay's order. An
        // answer being read on a kept-alive connection is not counted: it is within a small bound.
        std::size_t byteBudget = 64 * 1024 * 1024;
        // A refused request's connection is read and dropped so long, so that the client sees the answer.
        std::chrono::milliseconds lingerTime{2000};
        // At a stop the answers in the workers' hands go out first, so long; then their connections
        // end. A paused download ends at once. The connections whose answers wait for their clients
        // are followed as long, 2 s at least: each closed once its client is seen taking, the rest
        // reset.
        std::chrono::milliseconds stopGrace{5000};
    };

    using Hold = RouteHold;

    // How often deadlines are looked at and clients' takes followed: last reads are weighed in its
    // steps.
    static constexpr std::chrono::milliseconds sweepPeriod{100};
    // How many newcomers a turn of the serving thread accepts at most, so that however fast
    // connections come the turn also reads what came on the others, and the sweep keeps its period;
    // the others wait in the listen queue.
    static constexpr std::size_t newcomersPerTurn = 16;
    // What GiveWay weighs the connections for, before the addresses that hold any are counted.
    static GiveWay::Room roomFor(GiveWay::Need need, const Limits& limits, Clock::time_point now);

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
    // How many connections went to make room, of the kind they were of as they went; from any thread.
    std::size_t wentForRoom(GiveWay::Kind kind) const;

private:
    // Draining: the answers wait for the client to read them before its next request is taken.
    // Ended: shut for writing, let go once the client has taken its answers.
    enum class Phase { Head, Body, Lingering, Draining, Ended };

    struct Connection {
        Connection() = default;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        // However and wherever a connection goes, it goes by the one rule: reset when it goes to
        // make room with a reset, or when its client took nothing since its mark; closed otherwise.
        ~Connection();

        Descriptor socket;
        std::string address;  // the client's, for its shares
        ConnectionCounts::Place counted;
        std::string received;  // the request so far, and what follows it
        Phase phase = Phase::Head;
        RequestHeadScanner head;
        std::size_t requestLength = 0;  // of a whole head, as handed on, with its body
        // Of the head, the body or the lingering after a refusal; while its answers wait for the
        // client, of the client's next take.
        Clock::time_point deadline;
        std::uint64_t takeMark = 0;      // of its answers, UnsentBytes::mark
        Clock::time_point untakenSince;  // since when its client took nothing: a held deadline's start
        std::uint64_t clockEdge = 0;     // the window's edge as that clock started, UnsentBytes::mark
        bool unsentAtRequest = false;    // its earlier answers were still unsent as its request was read
        // Since when it is held for its client, from its last hand-back.
        Clock::time_point heldAt;
        // When its client was last seen taking bytes of its answers; a download's worker publishes it.
        std::atomic<Clock::time_point> lastTake;
        // The signs of its client's reading since its last hand-back (a download's, its worker's from
        // its start); one seen reading again since is a reader. Also what its client took of its last
        // answer since its worker began it.
        ReadingSign reading;
        // When its client was last seen reading; a download's worker publishes those of a reader.
        std::atomic<Clock::time_point> lastRead;
        bool readAtLastLook = false;  // a download's: its worker's last look saw its client reading
        // How long its client may take nothing of its answers: the download's limit after a download.
        std::chrono::milliseconds untakenLimit{};
        bool download = false;         // its last request's route is one
        Clock::time_point workedFrom;  // a download's: when its worker took it, before any take it saw
        std::size_t unsent = 0;        // while its answers wait for its client: its socket's, at the last look
        bool forRoom = false;          // it goes to make room with a reset, whatever its client took
        std::size_t requests = 0;
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // The serving thread's side.
    void acceptAll_();
    void admit_(Descriptor socket, std::string address);
    // Reads what has come on the connections it reads, ahead of the loop's turn.
    void readArrived_();
    // Makes room for a connection: lets the one that goes first go, past the budget of the held ones.
    // False when the serving thread has none.
    bool makeRoom_();
    // Of the connections the serving thread has, the one that goes first when that is short.
    std::optional<int> goingFirst_(GiveWay::Need need);
    // What GiveWay weighs of the connections that may go, into _giving; the room they are weighed for.
    GiveWay::Room gather_(GiveWay::Need need);
    // Held for its client: ended or draining.
    static bool held_(const Connection& connection);
    // Taken for room, it may close with a FIN rather than a reset: between requests after an answer,
    // nothing of its answers unsent and nothing of a next request come, its client's window open so
    // that the FIN goes at once. Its client then reads what it holds of its answers.
    static bool closesForRoom_(const Connection& connection);
    // A look at a connection whose answers wait for its client: a take, and a sign of reading, which
    // makes its address one seen reading once its client is a reader.
    void follow_(Connection& connection, const UnsentBytes::Look& look, bool taken, Clock::time_point now);
    // Its client is seen reading now: its address is seen reading then when its client is a reader, or
    // when the address was seen reading within the head deadline before its answer's hand-back, or
    // since.
    void sawReading_(Connection& connection, Clock::time_point at);
    // The addresses of the downloads in the workers' hands whose clients are readers are seen reading.
    void followDownloads_();
    // Kept alive with a little of its answers still to be taken, its next request read meanwhile.
    static bool beingRead_(const Connection& connection);
    // What the held connections' sockets hold unsent.
    std::size_t heldBytes_() const;
    // Lets held connections go for room until what they hold is within the budget.
    void keepWithinBudget_();
    // Marks the client's window now, and starts its untaken clock there unless the clock is kept; its
    // deadline is that long from the clock's start.
    static void startDeadline_(Connection& connection, std::chrono::milliseconds length, bool keepsClock = false);
    void receive_(int fd);
    void examine_(int fd);
    // Refuses, or goes on to the body, from the head alone.
    void takeHead_(int fd);
    // Says "100 Continue" where the client may take it and it goes whole.
    void sayContinue_(const Connection& connection) const;
    Hold holdOf_(const RequestHeadScanner& head) const;
    // Queues a whole request for the workers, or refuses it past its shares.
    void dispatch_(int fd);
    // A slow route of the address was refused for want of a slot: the download in a worker whose
    // client has taken nothing for longest, and for at least the download's limit, gives way. Of
    // the address's own downloads only when it holds its own share.
    void endPausedDownload_(const std::string& refused);
    void refuse_(Connection& connection, const char* statusLine, const char* fields = "");
    void takeReturned_();
    // A connection handed back by its worker is held from now, its client a reader once it is seen
    // reading again since, or since its worker began when it read through to the hand-back; a client
    // reading its earlier answers as it asked again keeps what it was seen reading.
    // Its client's untaken clock restarts, unless it is kept alive and its client took nothing since
    // that clock started, its earlier answers unsent as it asked; its deadline is that long from the
    // clock's start.
    void judgeAtHold_(Connection& connection, const UnsentBytes::Look& look, std::chrono::milliseconds length);
    // Follows a connection whose answers wait for its client: resumed or closed once they are taken,
    // its deadline moved by each take, closed at once when its client reset it, reset once its
    // deadline is up unless it is a download's. One being read keeps its head's deadline.
    void followHeld_(int fd);
    // Takes the next request of a connection whose client has read its answers down to the bound.
    void resume_(int fd);
    void sweep_();
    // Answers 503 to the requests that have waited too long for a worker.
    void refuseExpired_();
    // False when the kernel cannot take the socket in (or out) of the watched set.
    bool watch_(int fd, bool watched);
    // Lets a reading connection go, by the rule of ~Connection.
    void close_(int fd);
    // Ends a connection: let go when its client has taken its answers, else shut for writing and
    // held until they are taken, or its limit is up (a download's tail: until its room is needed).
    void end_(int fd);
    // Lets a connection go to make room: reset, or closed where closesForRoom_ says so.
    void letGoForRoom_(int fd);
    // A buffer down to what it holds; memory is handed back to the system soon after a large one.
    // From any thread.
    void giveBack_(std::string& buffer);
    bool stopping() const;
    // Lets the workers end, and follows every other connection until its client is seen taking, or
    // nothing of its answers is left, or the grace is up.
    void finish_();
    // At a stop: the connections in the workers' hands, queued or handed back are judged from now;
    // those the serving thread has keep their marks.
    void markAtStop_();
    // Until the grace is up, or no connection is left: shuts the workers' connections at their
    // milestones, and lets go each connection whose client is seen taking.
    void followAtStop_(Clock::time_point began);
    // Shuts the connections in the workers' hands down: all, or the downloads whose client has taken
    // nothing since.
    void shutWorking_(std::optional<Clock::time_point> untakenSince);
    // At a stop: closes each connection whose client took since its mark, or that it reset.
    void letGoAtStop_();

    // The workers' side.
    void work_();
    // Answers one request; true when the connection stays open for the next. One that does not is
    // left Ended when its client is still to take its answers.
    bool exchange_(Connection& connection);
    // Says so in an answer after which the connection closes.
    void markLastAnswer_(const httplib::Request& request, httplib::Response& response) const;

    const Limits _limits;
    std::set<std::string> _bodyPaths;       // set before serve(), read by the serving thread
    std::map<std::string, Hold> _getHolds;  // of the GET routes that do not answer briefly
    Descriptor _listener;
    Descriptor _epoll;
    Descriptor _wake;  // an eventfd: a returned connection or a stop
    // Of each kind, the connections that went to make room.
    std::array<std::atomic<std::size_t>, GiveWay::kKinds> _wentForRoom{};
    // Every connection, wherever it is: before the connections, which leave it as they go.
    ConnectionCounts _connectionCounts;
    // Connections reading a request or lingering; only the serving thread touches them.
    std::unordered_map<int, ConnectionPtr> _reading;
    std::vector<char> _chunk;  // the serving thread's, for each read of a socket
    // The serving thread's, for each choice of who gives way: the connections that may go, as
    // GiveWay sees them, and their places in the counts.
    struct Giving {
        std::vector<int> fds;
        std::vector<GiveWay::Candidate> candidates;
        std::vector<const ConnectionCounts::Place*> places;
        std::vector<ConnectionCounts::Address> addresses;
    } _giving;
    bool _accepting = true;  // off while the process is out of descriptors
    // Hands freed memory back to the system after large buffers went, at most once a second.
    MemoryTrimmer _trimmer;

    // Which waiting request a worker takes next, and what each address holds.
    RequestAdmission _admission;

    mutable std::mutex _mutex;  // guards the members below
    std::condition_variable _requestDone;
    std::unordered_map<int, ConnectionPtr> _queued;  // whole requests for the workers, by socket
    std::vector<ConnectionPtr> _returned;            // kept alive or ended, back to the serving thread
    // In the workers' hands: shut down at a stop, or when a paused download gives way.
    std::unordered_map<int, Connection*> _working;
    bool _stopping = false;

    std::vector<std::thread> _workers;
};
