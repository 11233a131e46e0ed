// The bounds kept in front of the HTTP library: requests read whole within their deadlines and
// limits, heads the library would read otherwise refused, keep-alive, the cap on connections, the
// queue of requests waiting for a worker and the workers one client or the slow routes hold, the
// answers a client leaves unread. A real server on a loopback port, spoken to through raw sockets,
// with short deadlines.

#include "frontend/BoundedHttpServer.h"
#include "frontend/RequestHeadScanner.h"
#include "frontend/UnsentBytes.h"
#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/netns/FloodLink.h"
#include "kestrovanix/netns/OwnNetwork.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "kestrovanix/testsupport/PacedLink.h"
#include "kestrovanix/testsupport/RawConnection.h"
#include "kestrovanix/testsupport/Threads.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KxTest::bodiesIn;
using KxTest::RawConnection;
using Verdict = RequestHeadScanner::Verdict;
using Hold = BoundedHttpServer::Hold;

std::string fields(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": value\r\n";
    return text;
}

TEST(RequestHeadScanner, FindsTheEndOfTheHeadAndKeepsItsLimits) {
    const std::string get = "GET / HTTP/1.1\r\nHost: box\r\n\r\n";
    const struct {
        const char* name;
        std::string received;
        Verdict verdict;
        std::size_t length;  // when complete; 0: all that was received
        std::uint64_t contentLength;
    } cases[] = {
        {"a GET", get, Verdict::Complete, 0, 0},
        {"a body and the next request after it", get + "{}GET", Verdict::Complete, get.size(), 0},
        {"half a head", "GET / HTTP/1.1\r\nHost: b", Verdict::Incomplete, 0, 0},
        {"a length", "POST /a HTTP/1.1\r\ncontent-length:  12 \r\n\r\n", Verdict::Complete, 0, 12},
        {"the same length twice", "POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n",
         Verdict::Complete, 0, 2},
        {"a single range", "GET / HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n", Verdict::Complete, 0, 0},
        {"100 fields", "GET / HTTP/1.1\r\n" + fields(100) + "\r\n", Verdict::Complete, 0, 0},
        {"the 101st field", "GET / HTTP/1.1\r\n" + fields(101), Verdict::TooLarge, 0, 0},
        {"64 KiB without an end", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'x'), Verdict::TooLarge, 0, 0},
        // Bodies whose size the library would learn only as it reads them.
        {"a chunked body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", Verdict::LengthRequired, 0, 0},
        {"a compressed body", "POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\n", Verdict::UnsupportedEncoding, 0, 0},
        // The library builds every part of the answer in memory.
        {"several ranges", "GET / HTTP/1.1\r\nRange: bytes=0-,0-\r\n", Verdict::SeveralRanges, 0, 0},
        {"several ranges, encoded", "GET / HTTP/1.1\r\nRange: bytes=0-%2C0-\r\n", Verdict::SeveralRanges, 0, 0},
        // Lines the library would read otherwise than this scanner, or not at all.
        {"lengths that disagree", "POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 500\r\n", Verdict::Invalid,
         0, 0},
        {"an encoded length", "GET / HTTP/1.1\r\nContent-Length: %34%31\r\n", Verdict::Invalid, 0, 0},
        {"an empty length", "POST /a HTTP/1.1\r\nContent-Length:\r\n", Verdict::Invalid, 0, 0},
        {"a length of 20 digits", "POST /a HTTP/1.1\r\nContent-Length: 00000000000000000005\r\n", Verdict::Invalid, 0,
         0},
        {"a blank before the colon", "POST /a HTTP/1.1\r\nTransfer-Encoding : chunked\r\n", Verdict::Invalid, 0, 0},
        {"a folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n", Verdict::Invalid, 0, 0},
        {"a line without a colon", "GET / HTTP/1.1\r\nHost box\r\n", Verdict::Invalid, 0, 0},
        {"a line ending in a line feed alone", "GET / HTTP/1.1\r\nContent-Length: 5\n", Verdict::Invalid, 0, 0},
        {"a request line ending in a line feed alone", "GET / HTTP/1.1\n", Verdict::Invalid, 0, 0},
        {"a carriage return inside a line", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n", Verdict::Invalid, 0, 0},
        {"a NUL", std::string("GET /index.html\0.txt HTTP/1.1\r\n\r\n", 33), Verdict::Invalid, 0, 0},
        {"two blanks in the request line", "GET  / HTTP/1.1\r\n", Verdict::Invalid, 0, 0},
        {"a tab in the request line", "GET\t/ HTTP/1.1\r\n", Verdict::Invalid, 0, 0},
        {"a target that is not a path", "GET ?/logdownload HTTP/1.1\r\n", Verdict::Invalid, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeadScanner scanner;
        EXPECT_EQ(scanner.scan(c.received), c.verdict);
        if (c.verdict != Verdict::Complete) continue;
        EXPECT_EQ(scanner.headLength(), c.length != 0 ? c.length : c.received.size());
        EXPECT_EQ(scanner.contentLength(), c.contentLength);
    }
}

TEST(RequestHeadScanner, NamesTheRouteAndHandsTheLibraryAHeadWithoutExpectations) {
    const std::string head =
        "POST /apply%73ettings?x=1#top HTTP/1.1\r\nExpect: 100-Continue\r\nHost: box\r\nexpect: other\r\n\r\n";
    RequestHeadScanner scanner;
    ASSERT_EQ(scanner.scan(head + "{}"), Verdict::Complete);
    EXPECT_EQ(scanner.method(), "POST");
    EXPECT_EQ(scanner.path(), "/applysettings");
    EXPECT_TRUE(scanner.expectsContinue());
    EXPECT_EQ(scanner.headForLibrary(head + "{}"), "POST /apply%73ettings?x=1#top HTTP/1.1\r\nHost: box\r\n\r\n");

    const std::string withLength = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
    scanner.reset();
    ASSERT_EQ(scanner.scan(withLength), Verdict::Complete);
    EXPECT_FALSE(scanner.expectsContinue());
    EXPECT_EQ(scanner.headForLibrary(withLength), withLength);
}

TEST(RequestHeadScanner, GivesTheSameVerdictWhereverTheBytesAreSplit) {
    const std::string head = "POST /applysettings HTTP/1.1\r\nHost: box\r\nContent-Length: 2\r\n\r\n";
    for (std::size_t split = 0; split <= head.size(); ++split) {
        RequestHeadScanner scanner;
        const Verdict first = scanner.scan(std::string_view(head).substr(0, split));
        EXPECT_EQ(first, split == head.size() ? Verdict::Complete : Verdict::Incomplete) << split;
        EXPECT_EQ(scanner.scan(head), Verdict::Complete) << split;
        EXPECT_EQ(scanner.headLength(), head.size()) << split;
        EXPECT_EQ(scanner.contentLength(), 2u) << split;
    }
}

const std::string helloClosing = "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
// A slow route's request and its refusal while the slow slots are held.
const std::string streamRequest = "GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n";
const std::string slowRefusal = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n";

// The answers' status lines and a body's text, in the order they came.
std::vector<std::string> answersIn(const std::string& received) {
    std::vector<std::string> answers;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
        answers.push_back(received.substr(at, received.find("HTTP/1.1 ", at + 1) - at));
    }
    return answers;
}

// A client on a slow link: a receive buffer of 4 KiB, read only when the test says so; or, with a
// receive buffer of 0, the kernel's own buffers.
class NarrowClient : public RawConnection {
public:
    explicit NarrowClient(int port, const char* source = nullptr, int receiveBuffer = 4096, int maxSegment = 0)
        : RawConnection(port, source, receiveBuffer, maxSegment) {}

    // The server's socket sends it at most that many bytes a second, as a slow link carries.
    bool paceServer(std::uint32_t bytesPerSecond) const {
        return KxTest::eventually([&] {
            const int server = KxTest::serverSideOf(fd());
            return server >= 0 && KxTest::pace(server, bytesPerSecond);
        });
    }
    // What the server's socket holds unsent.
    std::size_t serverUnsent() const { return UnsentBytes::of(KxTest::serverSideOf(fd())); }
    // What it sent is in the server's socket: the server's kernel acknowledged it.
    bool delivered() const { return UnsentBytes::of(fd()) == 0; }
    // The server has accepted it.
    bool accepted() const {
        return KxTest::eventually([&] { return KxTest::serverSideOf(fd()) >= 0; });
    }
    // The server has let it go.
    bool letGo() const {
        return KxTest::eventually([&] { return KxTest::serverSideOf(fd()) < 0; });
    }
    // What the server's socket says of the client, once the server has accepted it.
    UnsentBytes::Look serverLook() const {
        int server = -1;
        KxTest::eventually([&] { return (server = KxTest::serverSideOf(fd())) >= 0; });
        return UnsentBytes::look(server);
    }
    // Once the edge of the window it offers stays put, as the server's socket has it: what it read
    // last, and the growth of its window as the bytes in flight came, are known to the server.
    bool windowSettles() const {
        const int server = KxTest::serverSideOf(fd());
        std::uint64_t edge = UnsentBytes::mark(server);
        return KxTest::eventually([&] {
            std::this_thread::sleep_for(200ms);
            const std::uint64_t last = std::exchange(edge, UnsentBytes::mark(server));
            return edge == last;
        });
    }
    // The server's socket holds about that many bytes unsent at most.
    bool narrowServer(int sendBuffer) const {
        return KxTest::eventually([&] {
            const int server = KxTest::serverSideOf(fd());
            return server >= 0 && ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0;
        });
    }
    // Reads what its buffer holds now, once, without waiting, into read where given; how much that was.
    std::size_t drain(std::string* read = nullptr) {
        char buffer[256 * 1024];
        const ssize_t got = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return 0;
        if (read != nullptr) read->append(buffer, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
    }
    // Reads at full speed until that many bytes have come; what came.
    std::string take(std::size_t bytes) {
        std::string taken;
        char buffer[4096];
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (taken.size() < bytes && std::chrono::steady_clock::now() < end) {
            pollfd polled{fd(), POLLIN, 0};
            if (::poll(&polled, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd(), buffer, std::min(sizeof buffer, bytes - taken.size()), 0);
            if (got <= 0) break;
            taken.append(buffer, static_cast<std::size_t>(got));
        }
        return taken;
    }

    // Reads what has come, its buffer's worth at a time with a pace after each, until the server has shut
    // its side for writing, as it does once a worker has handed back a closing answer with bytes still
    // unsent, and nothing after: what it read.
    std::string takeUntilHandedBack(std::chrono::milliseconds pace) {
        std::string taken;
        char buffer[4096];
        const int server = KxTest::serverSideOf(fd());
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (stateOf(server) == TCP_ESTABLISHED && std::chrono::steady_clock::now() < end) {
            pollfd polled{fd(), POLLIN, 0};
            if (::poll(&polled, 1, 10) <= 0) continue;
            const ssize_t got = ::recv(fd(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            taken.append(buffer, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(pace);
        }
        return taken;
    }

    // Of an answer whose body is that long, and of which it has read that much, what its kernel has not
    // taken yet: what the server's socket holds, its head aside, also once the server has reset the
    // connection.
    std::size_t untakenOf(std::size_t body, std::size_t read) const {
        int queued = 0;
        if (::ioctl(fd(), FIONREAD, &queued) != 0) return 0;
        const std::size_t taken = read + static_cast<std::size_t>(queued);
        return taken < body ? body - taken : 0;
    }
    // Its kernel may hold that many bytes from now on, as one that tunes its buffer to a fast reader comes
    // to: the window it offers widens as bytes come, past the one it offered before.
    bool receiveUpTo(int bytes) const { return ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0; }
    // The right edge of the window it offers, as the server's socket has it: it moves when it takes.
    std::uint64_t serverEdge() const { return UnsentBytes::mark(KxTest::serverSideOf(fd())); }
    // The server has shut its side for writing, or let it go, as it does once a worker hands back a
    // closing answer.
    bool handedBack() const {
        return KxTest::eventually([&] { return stateOf(KxTest::serverSideOf(fd())) != TCP_ESTABLISHED; });
    }

    // The server reset the connection; what came before it is still there to read.
    bool wasReset() const { return state() == TCP_CLOSE; }
    // Neither reset nor closed by the server.
    bool open() const { return state() == TCP_ESTABLISHED; }
    // Bytes have come, or the connection ended, now.
    bool pending() const {
        pollfd polled{fd(), POLLIN, 0};
        return ::poll(&polled, 1, 0) > 0;
    }
    // Bytes of an answer have come, none of them taken.
    bool answerCame() const {
        pollfd polled{fd(), POLLIN, 0};
        return ::poll(&polled, 1, 20000) > 0;
    }
    // Its close resets the connection, as a browser that cancels a download does.
    void resetAtClose() const {
        const linger immediately{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    }
    // How the client reads: its first bytes a chunk at a time with a pace after each, then a pause,
    // then the rest at full speed, as much as has come at each read; or its first bytes at full
    // speed before the paced ones. It may wait before its first read.
    struct Reading {
        std::chrono::milliseconds first{0};
        std::size_t fastFirst = 0;
        std::size_t paced = std::string::npos;
        std::chrono::milliseconds pace{0};
        std::chrono::milliseconds pause{0};
        std::function<void()> atPause = {};  // as the pause begins
        std::size_t chunk = 4096;
        // When not 0: the reading ends once that many answers have come whole, the connection kept.
        std::size_t answers = 0;
    };
    struct Ending {
        std::string received;
        bool reset = false;
    };
    // Reads until the server ends the connection, or the answers asked have come; nullopt when
    // neither happened within the bound.
    std::optional<Ending> readToEnd(Reading reading, std::chrono::seconds limit = 60s) {
        Ending ending;
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<char> buffer(256 * 1024);
        bool paused = false;
        std::this_thread::sleep_for(reading.first);
        while (std::chrono::steady_clock::now() < end) {
            pollfd polled{fd(), POLLIN, 0};
            if (::poll(&polled, 1, 100) <= 0) continue;
            const bool fast = ending.received.size() < reading.fastFirst;
            const std::size_t room = !fast && ending.received.size() < reading.paced ? reading.chunk : buffer.size();
            const ssize_t got = ::recv(fd(), buffer.data(), room, 0);
            if (got <= 0) {
                ending.reset = got < 0 && errno == ECONNRESET;
                return ending;
            }
            ending.received.append(buffer.data(), static_cast<std::size_t>(got));
            if (reading.answers != 0 && bodiesIn(ending.received).size() >= reading.answers) return ending;
            if (fast) continue;
            if (ending.received.size() < reading.paced) {
                std::this_thread::sleep_for(reading.pace);
            } else if (!paused) {
                paused = true;
                if (reading.atPause) reading.atPause();
                std::this_thread::sleep_for(reading.pause);
            }
        }
        return std::nullopt;
    }

private:
    // The connection's TCP state as the kernel has it; -1 when it cannot say.
    int state() const { return stateOf(fd()); }
    static int stateOf(int socket) {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
    }
};

// How a flood opens its connections and what they do.
struct FloodWay {
    std::chrono::milliseconds period = 20ms;  // between two connections
    std::string request = {};                 // none: idle
    int receiveBuffer = 4096;                 // of a connection that asks
    std::optional<std::chrono::milliseconds> readOnceAfter = std::nullopt;
    const KxTest::FloodLink* link = nullptr;  // its sources on the far side of it
};

// Connections opened one after another, from the sources in turn, each kept open until the flood
// ends: a client that holds connections past the server's cap. Idle, or each asking once and then
// reading nothing, through a small buffer that its kernel fills: one window of its answer; or reading
// once what that buffer holds, a while after its answer came, and never again. From the box's own
// network, or from the far side of a link.
class Flood {
public:
    Flood(int port, std::vector<const char*> sources, FloodWay way = {})
        : _way(std::move(way)), _thread([this, port, sources] {
              // Its answers to read once are looked for far more often than it opens connections.
              const auto step =
                  _way.readOnceAfter ? std::min<std::chrono::milliseconds>(_way.period, 10ms) : _way.period;
              auto next = std::chrono::steady_clock::now();
              for (std::size_t i = 0; !_ending; std::this_thread::sleep_for(step)) {
                  readOnce_();
                  if (std::chrono::steady_clock::now() < next) continue;
                  next += _way.period;
                  const std::lock_guard opening(_opening);
                  open_(port, sources[i++ % sources.size()]);
                  ++_opened;
              }
          }) {}
    ~Flood() { end(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    std::size_t opened() const { return _opened; }
    // While it is held, the flood opens none: a client's connection opened meanwhile has its request
    // sent before the next newcomer comes, however late a loaded machine runs the client.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(_opening); }
    // Stops opening more; how many it opened.
    std::size_t end() {
        _ending = true;
        if (_thread.joinable()) _thread.join();
        return _opened;
    }

private:
    struct Opened {
        std::unique_ptr<NarrowClient> connection;
        std::optional<std::chrono::steady_clock::time_point> answered;
        bool read = false;
    };

    void open_(int port, const char* source) {
        const auto connect = [&] {
            return std::make_unique<NarrowClient>(port, source, _way.request.empty() ? 0 : _way.receiveBuffer);
        };
        auto connection = _way.link != nullptr ? _way.link->inFlood(connect) : connect();
        if (!_way.request.empty()) connection->send(_way.request);
        _connections.push_back({.connection = std::move(connection), .answered = std::nullopt, .read = false});
    }
    // Each connection whose answer came so long ago reads what its buffer holds, once.
    void readOnce_() {
        if (!_way.readOnceAfter) return;
        const auto now = std::chrono::steady_clock::now();
        for (Opened& opened : _connections) {
            if (opened.read) continue;
            if (!opened.answered) {
                if (opened.connection->pending()) opened.answered = now;
            } else if (now - *opened.answered >= *_way.readOnceAfter) {
                opened.read = true;
                opened.connection->drain();
            }
        }
    }

    const FloodWay _way;
    std::atomic<bool> _ending{false};
    std::atomic<std::size_t> _opened{0};
    std::mutex _opening;
    std::vector<Opened> _connections;
    std::thread _thread;  // last: it starts once the members above are ready
};

constexpr std::size_t kLargeAnswer = 16 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// The download's bytes from offset on: a letter for each 4 KiB.
std::string downloadPiece(std::size_t offset, std::size_t length) {
    std::string piece(length, ' ');
    for (std::size_t i = 0; i < length; ++i) piece[i] = static_cast<char>('a' + (offset + i) / 4096 % 26);
    return piece;
}

// The answers of /large, from the first on.
std::vector<std::string> largeAnswers(int count) {
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) bodies.emplace_back(kLargeAnswer, static_cast<char>('a' + i % 26));
    return bodies;
}

// A write limit far past the waits of a paced reader, also on a loaded machine: for the rows that are
// not about the limit.
constexpr std::chrono::seconds kPatientWrites{120};

class BoundedHttpServerTest : public ::testing::Test {
protected:
    void start(BoundedHttpServer::Limits limits) {
        _server.emplace(limits);
        _server->get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        _server->post("/size", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::to_string(request.body.size()), "text/plain");
        });
        // Of as many KiB and bytes more as asked.
        for (const auto& [path, hold] : {std::pair{"/held", Hold::Briefly}, std::pair{"/slow", Hold::Long}}) {
            _server->get(
                path,
                [this](const httplib::Request& request, httplib::Response& response) {
                    _gate.pass();
                    const auto number = [&request](const char* name) {
                        return request.has_param(name) ? std::stoul(request.get_param_value(name)) : 0;
                    };
                    response.set_content(std::string(number("kib") * 1024 + number("bytes"), '-') + "released",
                                         "text/plain");
                },
                hold);
        }
        _server->get(
            "/stream",
            [](const httplib::Request&, httplib::Response& response) {
                response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                    sink.write("streamed ", 9);
                    sink.write("whole", 5);
                    sink.done();
                    return true;
                });
            },
            Hold::Streaming);
        // Each answer its own letter, in the order they were asked.
        _server->get("/large", [this](const httplib::Request&, httplib::Response& response) {
            const int number = _largeAnswers++;
            response.set_content(std::string(kLargeAnswer, static_cast<char>('a' + number % 26)), "text/plain");
        });
        // Of as many MiB as asked, 2 by default; as a download, and as an answer whose writes have
        // the brief routes' limit.
        for (const auto& [path, hold] : {std::pair{"/download", Hold::Streaming}, std::pair{"/whole", Hold::Briefly}}) {
            _server->get(
                path,
                [](const httplib::Request& request, httplib::Response& response) {
                    const std::size_t mib = request.has_param("mib") ? std::stoul(request.get_param_value("mib")) : 2;
                    response.set_content_provider(mib * kMiB, "application/octet-stream",
                                                  [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                      const std::string piece = downloadPiece(
                                                          offset, std::min<std::size_t>(length, 64 * 1024));
                                                      return sink.write(piece.data(), piece.size());
                                                  });
                },
                hold);
        }
        // As a reboot does: the server is stopped from inside a route, whose answer must still go out.
        _server->get("/stop", [this](const httplib::Request&, httplib::Response& response) {
            _server->stop();
            // The listener closes first as the server ends; only then is the answer written.
            _stopSeen = KxTest::eventually([this] { return !RawConnection(_port).connected(); });
            response.set_content("stopping", "text/plain");
        });
        // Refused without reading the body.
        _server->post("/refused", [](const httplib::Request&, httplib::Response&) {});
        _server->beforeRouting([](const httplib::Request& request, httplib::Response& response) {
            if (request.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        });
        _port = _server->bindAndListen("127.0.0.1", 0);
        ASSERT_GT(_port, 0);
        _thread = std::thread([this] { _server->serve(); });
    }
    // A server of its own for each case of a table.
    void restart(BoundedHttpServer::Limits limits) {
        if (_server) _server->stop();
        if (_thread.joinable()) _thread.join();
        _largeAnswers = 0;
        start(limits);
    }
    ~BoundedHttpServerTest() override {
        _gate.open();
        if (_server) _server->stop();
        if (_thread.joinable()) _thread.join();
    }

    static BoundedHttpServer::Limits shortLimits() {
        BoundedHttpServer::Limits limits;
        limits.headDeadline = 500ms;
        limits.bodyDeadline = 500ms;
        limits.lingerTime = 500ms;
        return limits;
    }

    // Sends count requests for a held route and waits until their workers hold them.
    void hold(const char* path, int count, const char* from = "127.0.0.1") {
        for (int i = 0; i < count; ++i) {
            _held.push_back(std::make_unique<RawConnection>(_port, from));
            _held.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(_gate.awaitHolding(static_cast<int>(_held.size()))) << path;
        }
    }
    // Opens the gate: every held request is answered.
    void release() {
        _gate.open();
        for (const auto& held : _held) EXPECT_NE(answerOn(*held).find("released"), std::string::npos);
    }
    static std::string answerOn(RawConnection& connection) { return connection.untilClosed().value_or(""); }
    // At the cap, a download being read and pages read slowly among one-window clients from the sources,
    // on the far side of the link where one is given.
    void oneWindowFloodEndsNoAnswerBeingRead(const std::vector<const char*>& sources,
                                             const KxTest::FloodLink* link = nullptr);
    // Another address's slow route, once a second: refused each time, as the slow slots are held.
    void refusedEverySecond(int times) const {
        for (int i = 0; i < times; ++i) {
            std::this_thread::sleep_for(1s);
            RawConnection other(_port, "127.0.0.2");
            other.send(streamRequest);
            EXPECT_EQ(answerOn(other).rfind(slowRefusal, 0), 0u) << "refusal " << i;
        }
    }
    // At a cap of one connection, newcomers from another address until the client's connection has
    // gone for one: a newcomer that comes while that connection is in a worker's hands, none to give
    // way, is dropped at once. Whether it went.
    bool goesForANewcomer(const NarrowClient& client) const {
        std::optional<RawConnection> newcomer;
        return KxTest::eventually([&] {
            if (!client.open()) return true;
            if (!newcomer || newcomer->untilClosed(1s)) newcomer.emplace(_port, "127.0.0.2");
            return false;
        });
    }
    static void askHello(RawConnection& connection) { connection.send(helloClosing); }
    static bool saidHello(RawConnection& connection) { return answerOn(connection).find("hello") != std::string::npos; }
    // Few connections, their heads' deadline out of the way.
    static BoundedHttpServer::Limits cappedLimits(std::size_t connections) {
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 60s;
        limits.connections = connections;
        return limits;
    }
    // Few connections, and the writes of answers read slowly patient on a loaded machine.
    static BoundedHttpServer::Limits patientCappedLimits(std::size_t connections,
                                                         std::chrono::milliseconds headDeadline = 60s) {
        BoundedHttpServer::Limits limits = cappedLimits(connections);
        limits.headDeadline = headDeadline;
        limits.writeTimeout = kPatientWrites;
        return limits;
    }
    // Workers and their requests held as long as a test needs.
    static BoundedHttpServer::Limits heldLimits(std::size_t workers) {
        BoundedHttpServer::Limits limits = shortLimits();
        limits.workers = workers;
        limits.headDeadline = 60s;
        return limits;
    }

    KxTest::Gate _gate;
    std::atomic<int> _largeAnswers{0};
    std::vector<std::unique_ptr<RawConnection>> _held;
    std::atomic<bool> _stopSeen{false};
    std::optional<BoundedHttpServer> _server;
    int _port = 0;
    std::thread _thread;
};

TEST_F(BoundedHttpServerTest, RequestsAreAnsweredOrRefusedAtOnceOrClosedAtTheirDeadline) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.bodyBytes = 100;
    start(limits);
    const struct {
        const char* name;
        std::string sent;
        std::string answer;  // how the server's bytes begin, then it closes; empty: it closes without any
    } cases[] = {
        {"nothing sent", "", ""},
        {"half a head", "GET /hello HTTP/1.1\r\nHost: box\r\n", ""},
        {"half a body", "POST /size HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", ""},
        {"100 fields", "GET /hello HTTP/1.1\r\nConnection: close\r\n" + fields(99) + "\r\n", "HTTP/1.1 200 OK"},
        {"the 101st field", "GET /hello HTTP/1.1\r\n" + fields(101), "HTTP/1.1 431 "},
        {"more than 64 KiB", "GET /hello HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n", "HTTP/1.1 431 "},
        {"lengths that disagree", "POST /size HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 500\r\n\r\n{}",
         "HTTP/1.1 400 "},
        {"a NUL", std::string("GET /hello\0.txt HTTP/1.1\r\n\r\n", 28), "HTTP/1.1 400 "},
        // From the head alone, before any body byte.
        {"a chunked body", "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n"},
        {"a body past the limit", "POST /size HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 "},
        {"a body on a path that takes none", "POST /hello HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 404 "},
        {"a body of another method", "PUT /size HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 404 "},
        // No length: no body, answered without waiting for one.
        {"a POST without a body", "POST /size HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n"},
        {"exactly the limit",
         "POST /size HTTP/1.1\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"},
        // The server closes after it: it says so.
        {"an HTTP/1.0 request", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(_port);
        if (!c.sent.empty()) connection.send(c.sent);
        const std::optional<std::string> received = connection.untilClosed();
        ASSERT_TRUE(received) << "still open";
        EXPECT_EQ(received->substr(0, c.answer.size()), c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(*received, "");
        }
    }
}

TEST_F(BoundedHttpServerTest, AClientThatExpectsToContinueIsToldSoOnceBeforeItSendsItsBody) {
    start(shortLimits());
    RawConnection connection(_port);
    connection.send("POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(connection.until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send("body");
    const std::optional<std::string> received = connection.untilClosed();
    ASSERT_TRUE(received);
    const std::vector<std::string> answers = answersIn(*received);
    ASSERT_EQ(answers.size(), 2u) << *received;
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(answers[1].ends_with("\r\n\r\n4")) << answers[1];

    // HTTP/1.0 has no interim answers: the body goes unasked, and only the answer comes.
    RawConnection old(_port);
    old.send("POST /size HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(old.until("\r\n\r\n", 0s), "");
    old.send("body");
    const std::optional<std::string> answer = old.untilClosed();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK", 0), 0u) << *answer;
    EXPECT_EQ(answersIn(*answer).size(), 1u) << *answer;
}

TEST_F(BoundedHttpServerTest, AStreamedRouteAnswersARangeWithTheWholeBody) {
    start(shortLimits());
    const struct {
        const char* path;
        const char* status;
        const char* body;
    } cases[] = {
        {"/stream", "HTTP/1.1 200 OK", "\r\n\r\n9\r\nstreamed \r\n5\r\nwhole\r\n0\r\n"},
        // A route answered from memory still sends the part asked for.
        {"/hello", "HTTP/1.1 206 Partial Content", "\r\n\r\nhel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawConnection connection(_port);
        connection.send(std::string("GET ") + c.path + " HTTP/1.1\r\nRange: bytes=0-2\r\nConnection: close\r\n\r\n");
        const std::optional<std::string> received = connection.untilClosed();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->rfind(c.status, 0), 0u) << *received;
        EXPECT_NE(received->find(c.body), std::string::npos) << *received;
    }
}

TEST_F(BoundedHttpServerTest, KeepAliveAnswersPipelinedRequestsInOrderUpToItsBound) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.requestsPerConnection = 5;
    start(limits);
    RawConnection connection(_port);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: box\r\n\r\n";
    // A POST without a length has no body: the library does not read the next request as one. A
    // GET's body is not read by the library: it is skipped, not taken for a request.
    connection.send(request + "POST /size HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" +
                    "POST /size HTTP/1.1\r\nHost: box\r\n\r\n" +
                    "GET /hello HTTP/1.1\r\nContent-Length: 16\r\n\r\nGET /x HTTP/1.1\r\n" + request + request);
    const std::optional<std::string> received = connection.untilClosed();
    ASSERT_TRUE(received);
    const std::vector<std::string> answers = answersIn(*received);
    ASSERT_EQ(answers.size(), 5u) << *received;
    EXPECT_TRUE(answers[0].ends_with("\r\n\r\nhello"));
    EXPECT_TRUE(answers[1].ends_with("\r\n\r\n4"));
    EXPECT_TRUE(answers[2].ends_with("\r\n\r\n0"));
    EXPECT_TRUE(answers[3].ends_with("\r\n\r\nhello"));
    EXPECT_NE(answers[4].find("Connection: close"), std::string::npos);
}

TEST_F(BoundedHttpServerTest, ABodyTheRouteLeavesUnreadIsSkippedInsteadOfBeingReadAsARequest) {
    start(shortLimits());
    RawConnection connection(_port);
    connection.send("POST /refused HTTP/1.1\r\nContent-Length: 34\r\n\r\nGET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    connection.send("GET /size HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::optional<std::string> received = connection.untilClosed();
    ASSERT_TRUE(received);
    const std::vector<std::string> answers = answersIn(*received);
    ASSERT_EQ(answers.size(), 2u) << *received;
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 403 ", 0), 0u);
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(received->find("hello"), std::string::npos);
}

TEST_F(BoundedHttpServerTest, ASlowBodyHoldsNoWorker) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.workers = 1;
    start(limits);
    RawConnection slow(_port);
    slow.send("POST /size HTTP/1.1\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345");
    RawConnection quick(_port);
    askHello(quick);
    EXPECT_TRUE(saidHello(quick));
    slow.send("67890");
    EXPECT_TRUE(answerOn(slow).ends_with("\r\n\r\n10"));
}

TEST_F(BoundedHttpServerTest, SlowRoutesPastTheirShareOfTheWorkersAreAnswered503) {
    BoundedHttpServer::Limits limits = heldLimits(6);
    limits.admission.slow = 3;
    limits.admission.slowPerAddress = 2;
    start(limits);
    hold("/slow", 2);
    // Past its address's share...
    RawConnection third(_port);
    third.send("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answerOn(third).rfind(slowRefusal, 0), 0u);
    // ...while another address has its own, up to the bound of all together.
    hold("/slow", 1, "127.0.0.2");
    RawConnection fourth(_port, "127.0.0.3");
    fourth.send("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answerOn(fourth).rfind(slowRefusal, 0), 0u);
    // The other routes still have their workers.
    RawConnection quick(_port);
    askHello(quick);
    EXPECT_TRUE(saidHello(quick));
    release();
}

TEST_F(BoundedHttpServerTest, AClientsBurstPastItsShareIsRefusedWhileOthersAreServed) {
    start(heldLimits(10));
    // Of 18 at once, 8 go into the workers' hands and 8 wait for them, however soon the workers
    // take the first; two are refused at once.
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < 18; ++i) burst.push_back(std::make_unique<RawConnection>(_port));
    for (const auto& connection : burst) connection->send("GET /held HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto refused = [&] {
        return std::count_if(burst.begin(), burst.end(), [](const auto& connection) {
            return connection->until("\r\n\r\n", 0s)
                       .rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", 0) == 0;
        });
    };
    ASSERT_TRUE(KxTest::eventually([&] { return refused() == 2; }, 20s));
    ASSERT_TRUE(_gate.awaitHolding(8));
    RawConnection other(_port, "127.0.0.2");
    askHello(other);
    EXPECT_TRUE(saidHello(other));
    _gate.open();
    std::size_t served = 0;
    for (const auto& connection : burst) served += answerOn(*connection).ends_with("released");
    EXPECT_EQ(served, 16u);
}

TEST_F(BoundedHttpServerTest, ARequestThatWaitsTooLongForAWorkerIsAnswered503) {
    BoundedHttpServer::Limits limits = heldLimits(1);
    limits.admission.longestWait = 300ms;
    start(limits);
    hold("/held", 1);
    RawConnection waiting(_port, "127.0.0.2");
    askHello(waiting);
    const std::optional<std::string> received = waiting.untilClosed(20s);
    ASSERT_TRUE(received) << "still open";
    EXPECT_EQ(received->rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", 0), 0u) << *received;
    release();
}

TEST_F(BoundedHttpServerTest, AClientPastItsShareOfTheWorkersWaitsWhileOthersAreServed) {
    BoundedHttpServer::Limits limits = heldLimits(4);
    limits.admission.inHandPerAddress = 2;
    start(limits);
    hold("/held", 2);
    RawConnection third(_port);
    askHello(third);
    RawConnection other(_port, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    askHello(other);
    EXPECT_TRUE(saidHello(other));
    // Its turn comes once one of its own is answered.
    EXPECT_EQ(third.until("\r\n\r\n", 0s), "");
    release();
    EXPECT_TRUE(saidHello(third));
}

TEST_F(BoundedHttpServerTest, ANewConnectionPastTheCapClosesTheOneWaitingLongest) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.connections = 3;
    limits.headDeadline = 60s;
    start(limits);
    // Accepted in the order they connect.
    RawConnection oldest(_port);
    oldest.send("GET /hello HTTP/1.1\r\n");
    RawConnection idle(_port);
    RawConnection waiting(_port);
    RawConnection fresh(_port);
    askHello(fresh);
    const std::optional<std::string> answered = fresh.untilClosed();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(oldest.untilClosed(), "");
}

TEST_F(BoundedHttpServerTest, ARequestPastTheQueueIsAnswered503WhileTheWorkersAreHeld) {
    BoundedHttpServer::Limits limits = heldLimits(1);
    limits.admission.waiting = 1;
    start(limits);
    hold("/held", 1);
    // One of the next two waits in the queue, which is then full; the other is refused at once.
    const std::string held = "GET /held HTTP/1.1\r\nConnection: close\r\n\r\n";
    RawConnection second(_port);
    RawConnection third(_port);
    second.send(held);
    third.send(held);
    ASSERT_TRUE(KxTest::eventually(
        [&] {
            for (RawConnection* connection : {&second, &third}) {
                if (connection->until("\r\n\r\n", 0s).rfind("HTTP/1.1 503 ", 0) == 0) return true;
            }
            return false;
        },
        20s));
    release();
    const std::string answers = answerOn(second) + answerOn(third);
    EXPECT_NE(answers.find("HTTP/1.1 503 "), std::string::npos) << answers;
    EXPECT_NE(answers.find("released"), std::string::npos) << answers;
}

std::string pipelined(const char* path, int count) {
    std::string requests;
    for (int i = 0; i < count; ++i) requests += std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
    return requests;
}

const std::string closingLarge = "GET /large HTTP/1.1\r\nConnection: close\r\n\r\n";

TEST_F(BoundedHttpServerTest, AClientThatPipelinesAndNeverReadsGetsNoMoreAnswersAndIsResetAtTheDeadline) {
    start(shortLimits());
    NarrowClient client(_port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(pipelined("/large", 40)));
    ASSERT_TRUE(KxTest::eventually([&] { return client.wasReset(); }, 60s));
    // Answers went out until more than 64 KiB of them were unsent, beyond the few the client's
    // buffer took; none after that.
    EXPECT_GE(_largeAnswers, 4);
    EXPECT_LE(_largeAnswers, 8);
    const std::optional<NarrowClient::Ending> ending = client.readToEnd({});
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->reset);
    // The others are still served.
    RawConnection other(_port);
    askHello(other);
    EXPECT_TRUE(saidHello(other));
}

TEST_F(BoundedHttpServerTest, AClientThatPipelinesAndReadsLateGetsEveryAnswer) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 60s;
    start(limits);
    NarrowClient client(_port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(pipelined("/large", 39) + closingLarge));
    // Once the answers unread pass 64 KiB, the next requests wait for the client to read them.
    ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers >= 4; }, 60s));
    const std::optional<NarrowClient::Ending> ending = client.readToEnd({});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(ending->received) == largeAnswers(40));
}

// At the cap a newcomer's accept reads what came on the other connections and takes in those the
// workers handed back, in the serving thread's turn: a connection held back there for the answer its
// client left unread is not read by an event of that turn, so that its pipelined request waits until
// its client has read the answer.
TEST_F(BoundedHttpServerTest, APipelinedRequestWaitsForTheAnswerItsClientLeftUnreadAlsoAtAnAccept) {
    start(cappedLimits(2));
    _gate.open();
    NarrowClient idle(_port, "127.0.0.2");
    NarrowClient client(_port);
    ASSERT_TRUE(idle.accepted());
    ASSERT_TRUE(client.accepted());
    // Ready in the turn of the newcomer's accept, after it; past the bound once answered.
    RawConnection newcomer(_port, "127.0.0.3");
    ASSERT_TRUE(client.send("GET /held?kib=200 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.answerCame());
    ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(KxTest::eventually([&] { return client.delivered(); }));
    ASSERT_TRUE(KxTest::othersSettle());
    EXPECT_EQ(_largeAnswers, 0);
    const std::optional<NarrowClient::Ending> ending = client.readToEnd({.answers = 2});
    ASSERT_TRUE(ending) << "neither whole nor ended";
    EXPECT_TRUE(bodiesIn(ending->received) ==
                (std::vector<std::string>{std::string(200 * 1024, '-') + "released", largeAnswers(1).front()}));
}

BoundedHttpServer::Limits readingLimits(std::chrono::milliseconds headDeadline, std::chrono::milliseconds writeTimeout,
                                        const std::function<void(BoundedHttpServer::Limits&)>& change = {}) {
    BoundedHttpServer::Limits limits;
    limits.headDeadline = headDeadline;
    limits.writeTimeout = writeTimeout;
    if (change) change(limits);
    return limits;
}

const std::string download = "GET /download HTTP/1.1\r\n";
const std::string closing = "Connection: close\r\n\r\n";
// A download of 2 MiB, and what its client reads before it leaves the tail in the server's socket,
// once its worker has written the rest.
const std::string closingDownload = download + closing;
constexpr std::size_t allButTheTail = 2 * kMiB - 32 * 1024;

// However slowly or late a client takes its answers, it gets every byte of them, and a close.
TEST_F(BoundedHttpServerTest, AClientThatTakesItsAnswersGetsThemWhole) {
    const std::string bigDownload = "GET /download?mib=16 HTTP/1.1\r\n\r\n";
    const auto oneSlowSlot = [](std::chrono::milliseconds downloadUntaken) {
        return readingLimits(500ms, 100ms, [downloadUntaken](auto& limits) {
            limits.downloadUntaken = downloadUntaken;
            limits.admission.slow = 1;
        });
    };
    const struct {
        const char* name;
        // Answers read by the head deadline: long enough that a loaded machine's pause in the
        // reader is not taken for a client that stopped.
        BoundedHttpServer::Limits limits;
        std::string sent;
        NarrowClient::Reading reading;
        std::vector<std::string> bodies;
        // While the client reads.
        std::function<void()> meanwhile = {};
        int receiveBuffer = 4096;
        std::uint32_t link = 0;  // bytes a second the server's socket sends at most; 0: loopback's
    } cases[] = {
        {"answers under the bound read slower than the head deadline",
         readingLimits(4s, 5s),
         pipelined("/large", 3),
         {.pace = 400ms},
         largeAnswers(3)},
        // Its answer's unread part stays past the bound for longer than the head deadline.
        {"a held-back reader, its next request in the socket, re-armed and served",
         readingLimits(4s, kPatientWrites),
         "GET /whole?mib=1 HTTP/1.1\r\n\r\n" + closingLarge,
         {.paced = kMiB - 64 * 1024, .pace = 20ms},
         {downloadPiece(0, kMiB), largeAnswers(1).front()}},
        // Larger than the socket's send buffer grows: the worker waits for the client, each wait
        // longer than the write limit.
        {"a download read slowly",
         readingLimits(500ms, 100ms),
         bigDownload,
         {.paced = 40 * 1024, .pace = 150ms},
         {downloadPiece(0, 16 * kMiB)}},
        {"a download paused longer than the write limit and its own while no slot is wanted",
         readingLimits(500ms, 100ms, [](auto& limits) { limits.downloadUntaken = 300ms; }),
         bigDownload,
         {.paced = 256 * 1024, .pause = 1500ms},
         {downloadPiece(0, 16 * kMiB)}},
        // Each take restarts the download's limit: the refusals find it taken.
        {"a download holding the only slow slot, taken within its limit while others are refused",
         oneSlowSlot(2s),
         bigDownload,
         {.paced = 48 * 1024, .pace = 500ms},
         {downloadPiece(0, 16 * kMiB)},
         [this] { refusedEverySecond(4); }},
        // Its window wide open, the link carries less than it in a look for a take: it is seen by
        // the window's edge its reads raise.
        {"a download read at full speed behind a slow link, holding the only slow slot past its limit",
         oneSlowSlot(1s),
         bigDownload,
         {.paced = 0},
         {downloadPiece(0, 16 * kMiB)},
         [this] { refusedEverySecond(3); },
         0,
         2'000'000},
        // Its route answers once the stop has come, larger than the send buffer grows, so that its
        // worker finishes during the grace once the client has taken much of it; read well within
        // the grace on a loaded machine.
        {"a closing answer read when the server stops",
         readingLimits(4s, kPatientWrites, [](auto& limits) { limits.stopGrace = 40s; }),
         "GET /held?kib=8192 HTTP/1.1\r\n" + closing,
         {.paced = 64 * 1024, .pace = 20ms},
         {std::string(8 * kMiB, '-') + "released"},
         [this] {
             ASSERT_TRUE(_gate.awaitHeld());
             _server->stop();
             _gate.open();
         }},
        {"a download's tail taken after its closing answer, paused past its limit while no room is wanted",
         readingLimits(500ms, 100ms, [](auto& limits) { limits.downloadUntaken = 300ms; }),
         closingDownload,
         {.paced = allButTheTail, .pause = 1500ms},
         {downloadPiece(0, 2 * kMiB)}},
        {"a kept-alive download's tail taken after the head deadline",
         readingLimits(500ms, 100ms),
         download + "\r\n",
         {.paced = allButTheTail, .pause = 1500ms},
         {downloadPiece(0, 2 * kMiB)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(c.limits);
        NarrowClient client(_port, nullptr, c.receiveBuffer);
        ASSERT_TRUE(client.connected());
        if (c.link != 0) {
            ASSERT_TRUE(client.paceServer(c.link));
        }
        ASSERT_TRUE(client.send(c.sent));
        std::thread meanwhile(c.meanwhile ? c.meanwhile : [] {});
        const std::optional<NarrowClient::Ending> ending = client.readToEnd(c.reading);
        meanwhile.join();
        ASSERT_TRUE(ending) << "still open";
        EXPECT_FALSE(ending->reset);
        const std::vector<std::string> bodies = bodiesIn(ending->received);
        EXPECT_EQ(bodies.size(), c.bodies.size());
        EXPECT_TRUE(bodies == c.bodies);
    }
}

// A client that takes nothing of its answers for their limit is reset, so that the kernel does not
// keep them after the close.
TEST_F(BoundedHttpServerTest, AClientThatTakesNothingIsResetAtTheLimitOfItsAnswers) {
    enum class Then { Waits, StopsTheServer, FillsTheCap };
    // The head deadline out of the way, and one other limit changed.
    const auto longHead = [](auto change) {
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 60s;
        change(limits);
        return limits;
    };
    const auto unchanged = [](BoundedHttpServer::Limits&) {};
    const struct {
        const char* name;
        BoundedHttpServer::Limits limits;
        std::string sent;
        Then then = Then::Waits;
        int answered = 1;  // before the client is left so
        // At the cap: how long the client is left before the newcomer comes, and whether the idle
        // connection goes first.
        std::chrono::milliseconds left{0};
        bool idleGoesFirst = false;
    } cases[] = {
        {"answers under the bound: the head deadline", shortLimits(), pipelined("/large", 3)},
        {"a closing answer: the head deadline", shortLimits(), closingLarge},
        {"a brief route's answer past the buffers: the write limit",
         longHead([](auto& limits) { limits.writeTimeout = 300ms; }), "GET /whole?mib=64 HTTP/1.1\r\n\r\n"},
        {"a closing answer at a stop", longHead(unchanged), closingLarge, Then::StopsTheServer},
        // Fresh, in its first round trip: after the connection that has waited longest for its head.
        {"a closing answer at the cap, after an idle connection", longHead([](auto& limits) {
             limits.connections = 2;
             limits.headDeadline = 2s;
         }),
         closingLarge, Then::FillsTheCap, 1, 0ms, true},
        // Its clock kept from the hand-back that held its next request back, past the first take's
        // second: before the connection that has waited longest for its head.
        {"answers held back at the cap", longHead([](auto& limits) { limits.connections = 2; }),
         pipelined("/large", 10), Then::FillsTheCap, 4, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(c.limits);
        NarrowClient idle(_port);
        NarrowClient client(_port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.sent));
        std::optional<RawConnection> newcomer;
        if (c.then != Then::Waits) {
            // Its routes have run, and its worker has handed it back.
            ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers >= c.answered; }));
            ASSERT_TRUE(KxTest::othersSettle());
            if (c.then == Then::StopsTheServer) _server->stop();
            if (c.then == Then::FillsTheCap) {
                std::this_thread::sleep_for(c.left);
                newcomer.emplace(_port);
            }
        }
        if (c.idleGoesFirst) {
            EXPECT_TRUE(KxTest::eventually([&] { return idle.wasReset(); }));
            EXPECT_FALSE(client.wasReset());
        }
        EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }, 60s));
        if (c.then == Then::FillsTheCap && !c.idleGoesFirst) {
            EXPECT_TRUE(idle.open());
        }
    }
}

// A download refused for want of a slot is an answer like any other: behind an answer its client
// does not take, its connection is reset at the head deadline, not kept as a download's tail.
TEST_F(BoundedHttpServerTest, ADownloadRefusedForWantOfASlotIsNoDownload) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.admission.slow = 1;
    start(limits);
    hold("/slow", 1, "127.0.0.3");
    NarrowClient client(_port);
    ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\n\r\n" + download + "\r\n"));
    EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }, 20s));
    release();
}

const std::string downloadNeverRead = "GET /download?mib=64 HTTP/1.1\r\n\r\n";

// A download whose client takes nothing is kept until a slow route is refused for want of its slot,
// and then only the one untaken longest gives way: of the refused address's own when that address
// holds its share, else of any address.
TEST_F(BoundedHttpServerTest, APausedDownloadGivesWayToARefusedSlowRoute) {
    const struct {
        const char* name;
        std::size_t slow;                    // in all
        std::vector<const char*> downloads;  // their addresses, oldest first
        const char* refused;
        std::size_t ended;  // which download
    } cases[] = {
        {"another address's, the slots all taken", 2, {"127.0.0.3", "127.0.0.4"}, "127.0.0.2", 0},
        {"the address's own, its share taken", 8, {"127.0.0.2", "127.0.0.1", "127.0.0.1"}, "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 60s;
        limits.downloadUntaken = 300ms;
        limits.stopGrace = 500ms;
        limits.admission.slow = c.slow;
        restart(limits);
        std::vector<std::unique_ptr<NarrowClient>> downloads;
        for (const char* address : c.downloads) {
            downloads.push_back(std::make_unique<NarrowClient>(_port, address));
            ASSERT_TRUE(downloads.back()->send(downloadNeverRead));
            // Its worker has filled the socket and waits: it was taken last before the next began.
            ASSERT_TRUE(downloads.back()->answerCame());
            ASSERT_TRUE(KxTest::othersSettle());
        }
        std::this_thread::sleep_for(limits.downloadUntaken);
        RawConnection refused(_port, c.refused);
        refused.send(streamRequest);
        EXPECT_EQ(answerOn(refused).rfind(slowRefusal, 0), 0u);
        EXPECT_TRUE(KxTest::eventually([&] { return downloads[c.ended]->wasReset(); }));
        ASSERT_TRUE(KxTest::othersSettle());
        for (std::size_t i = 0; i < downloads.size(); ++i) {
            if (i != c.ended) {
                EXPECT_TRUE(downloads[i]->open()) << i;
            }
        }
        RawConnection retry(_port, c.refused);
        retry.send(streamRequest);
        EXPECT_EQ(answerOn(retry).rfind("HTTP/1.1 200 OK", 0), 0u);
    }
}

// What the front holds for clients that take nothing stays within its budget: their connections go,
// the one taken least recently first, while a reader of another address past its part keeps its
// answers.
TEST_F(BoundedHttpServerTest, HeldAnswersStayWithinTheirBudget) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 60s;
    // Each client holds up to 80 KiB: past it, its next request waits in the socket.
    limits.byteBudget = 140 * 1024;
    start(limits);
    NarrowClient first(_port);
    NarrowClient second(_port);
    NarrowClient reader(_port, "127.0.0.2");
    ASSERT_TRUE(reader.send(pipelined("/large", 39) + closingLarge));
    std::optional<NarrowClient::Ending> read;
    std::thread reading([&] { read = reader.readToEnd({.pace = 20ms}); });
    // Seen taking before the others send.
    std::this_thread::sleep_for(1s);
    for (NarrowClient* client : {&first, &second}) ASSERT_TRUE(client->send(pipelined("/large", 10)));
    EXPECT_TRUE(KxTest::eventually([&] { return first.wasReset() && second.wasReset(); }));
    reading.join();
    ASSERT_TRUE(read) << "still open";
    EXPECT_FALSE(read->reset);
    const std::vector<std::string> bodies = bodiesIn(read->received);
    EXPECT_EQ(bodies.size(), 40u);
    EXPECT_TRUE(
        std::all_of(bodies.begin(), bodies.end(), [](const std::string& body) { return body.size() == kLargeAnswer; }));
}

// Past the budget, of the fresh answers, an address that holds more than its equal part gives way
// first, though another's was handed back less recently. A kept-alive answer being read is outside
// the budget: it changes no part.
TEST_F(BoundedHttpServerTest, TheBudgetTakesFirstFromAnAddressPastItsPart) {
    // Each held back past the bound in the server's socket, about 76 KiB.
    const std::string heldBack = "GET /held?kib=80 HTTP/1.1\r\n\r\n";
    for (const bool beingRead : {false, true}) {
        SCOPED_TRACE(beingRead ? "a third address's answer being read" : "two addresses");
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 60s;
        // The three are past it, two are not; one address's two are past half of it. Counted, a third
        // address's answer would make a part a third of it, and the other past it too.
        limits.byteBudget = 180 * 1024;
        restart(limits);
        _gate.open();
        std::vector<std::unique_ptr<NarrowClient>> clients;
        const auto leave = [&](const char* address, const std::string& request) {
            clients.push_back(std::make_unique<NarrowClient>(_port, address));
            ASSERT_TRUE(clients.back()->narrowServer(256 * 1024));
            ASSERT_TRUE(clients.back()->send(request));
            ASSERT_TRUE(clients.back()->answerCame());
            ASSERT_TRUE(KxTest::othersSettle());
        };
        leave("127.0.0.2", heldBack);
        if (beingRead) {
            // Within the bound, about 52 KiB.
            leave("127.0.0.3", "GET /held?kib=56 HTTP/1.1\r\n\r\n");
        }
        leave("127.0.0.1", heldBack);
        leave("127.0.0.1", heldBack);
        const NarrowClient& other = *clients.front();
        const NarrowClient& first = *clients[clients.size() - 2];
        const NarrowClient& second = *clients.back();
        EXPECT_TRUE(KxTest::eventually([&] { return first.wasReset() || second.wasReset(); }));
        ASSERT_TRUE(KxTest::othersSettle());
        EXPECT_TRUE(other.open());
    }
}

// Reads a closing download all but its tail at full speed, the server's socket holding about twice
// the send buffer at most, until its worker has handed the tail back; what it read.
std::string leaveATail(NarrowClient& client, std::size_t tail, int sendBuffer) {
    EXPECT_TRUE(client.narrowServer(sendBuffer));
    EXPECT_TRUE(client.send(closingDownload));
    std::string read = client.take(2 * kMiB - tail);
    EXPECT_EQ(read.size(), 2 * kMiB - tail);
    EXPECT_TRUE(KxTest::othersSettle());
    return read;
}

// Reads the download all but its tail at full speed, then a little more once the server has ended
// the connection, so that it is seen taking after its end, then nothing past the download's limit.
void leaveATailPastItsLimit(NarrowClient& client, const BoundedHttpServer::Limits& limits) {
    // Its tail holds little once its worker is done, so that it is within any address's part.
    leaveATail(client, 2 * kMiB - allButTheTail, 32 * 1024);
    ASSERT_EQ(client.take(4096).size(), 4096u);
    std::this_thread::sleep_for(500ms + limits.downloadUntaken);
}

// At the cap, a download's tail untaken past its limit goes first: before a connection that holds
// no answer, and before another address's past its part of the held bytes, taken less recently.
TEST_F(BoundedHttpServerTest, AtTheCapADownloadsTailPastItsLimitGoesFirst) {
    const struct {
        const char* name;
        std::string sent;  // by the other connection, of another address, first
    } cases[] = {
        {"before an idle connection", ""},
        {"before another address's connection past its part", "GET /whole?mib=1 HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedHttpServer::Limits limits = cappedLimits(2);
        limits.downloadUntaken = 300ms;
        // Its part is 768 KiB: the other's answer, about 1 MiB, is past it; the tail is not.
        limits.byteBudget = 1536 * 1024;
        restart(limits);
        NarrowClient other(_port, "127.0.0.2");
        ASSERT_TRUE(other.connected());
        if (!c.sent.empty()) {
            ASSERT_TRUE(other.send(c.sent));
            ASSERT_TRUE(other.answerCame());
            ASSERT_TRUE(KxTest::othersSettle());
        }
        NarrowClient tail(_port);
        leaveATailPastItsLimit(tail, limits);
        RawConnection newcomer(_port);
        EXPECT_TRUE(KxTest::eventually([&] { return tail.wasReset(); }));
        ASSERT_TRUE(KxTest::othersSettle());
        EXPECT_TRUE(other.open());
    }
}

// Connections that hold no answer go before a download's tail whose client takes it, however
// slowly: also at once as its connection is ended, the client seen taking as its worker finished.
TEST_F(BoundedHttpServerTest, AtTheCapIdleConnectionsGoBeforeATailBeingRead) {
    // From the tail's own address no address is past its part of the connections: the order alone
    // decides.
    for (const char* flooding : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(flooding);
        const BoundedHttpServer::Limits limits = cappedLimits(4);
        restart(limits);
        NarrowClient tail(_port);
        // Its worker finishes only as its client comes to the tail.
        ASSERT_TRUE(tail.narrowServer(16 * 1024));
        ASSERT_TRUE(tail.send(closingDownload));
        const std::string read = tail.take(allButTheTail);
        ASSERT_TRUE(KxTest::othersSettle());
        // Past the cap, one by one.
        Flood flood(_port, {flooding}, {.period = 100ms});
        const std::optional<NarrowClient::Ending> ending = tail.readToEnd({.pace = 300ms});
        EXPECT_GT(flood.end(), limits.connections);
        ASSERT_TRUE(ending) << "still open";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    }
}

// At the cap a kept-alive answer whose client reads it goes after the connections that hold none,
// however little of it is left: the hand-back is judged by the takes its worker saw. The idle
// connections come from the client's own address, so that no address is past its part of the
// connections and the order alone decides.
TEST_F(BoundedHttpServerTest, AtTheCapAKeptAliveAnswerBeingReadGoesAfterIdleConnections) {
    const std::string keptDownload = download + "\r\n";
    // Its worker hands it back as the client reads slowly, more than the bound in the server's socket.
    constexpr std::size_t beforeTheSlowPart = 2 * kMiB - 480 * 1024;
    const struct {
        const char* name;
        std::string sent;
        NarrowClient::Reading reading;
        std::string body;
        int receiveBuffer = 4096;
        std::uint32_t link = 0;  // bytes a second the server's socket sends at most; 0: loopback's
        std::chrono::milliseconds headDeadline = 60s;
    } cases[] = {
        {"a download read at full speed behind a slow link",
         keptDownload,
         {.paced = 0, .answers = 1},
         downloadPiece(0, 2 * kMiB),
         0,
         1'000'000},
        // Its window reopens every 25 ms.
        {"a download read slowly",
         keptDownload,
         {.fastFirst = beforeTheSlowPart, .pace = 25ms, .answers = 1},
         downloadPiece(0, 2 * kMiB)},
        {"a brief route's answer past the bound, read slowly",
         "GET /whole HTTP/1.1\r\n\r\n",
         {.fastFirst = beforeTheSlowPart, .pace = 25ms, .answers = 1},
         downloadPiece(0, 2 * kMiB)},
        {"an answer within the bound read slowly through a small buffer",
         "GET /held?kib=56 HTTP/1.1\r\n\r\n",
         {.pace = 100ms, .answers = 1},
         std::string(56 * 1024, '-') + "released"},
        // Untaken since its hand-back, it is a reader once it is seen taking, for as long as it reads.
        {"an answer within the bound read slowly from a while after its hand-back",
         "GET /held?kib=56 HTTP/1.1\r\n\r\n",
         {.first = 300ms, .pace = 100ms, .answers = 1},
         std::string(56 * 1024, '-') + "released"},
        // Ended at its head deadline while its client reads on, held from then on.
        {"an answer within the bound read past its head deadline",
         "GET /held?kib=56 HTTP/1.1\r\n\r\n",
         {.pace = 300ms},
         std::string(56 * 1024, '-') + "released",
         4096,
         0,
         1s},
    };
    _gate.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = patientCappedLimits(4, c.headDeadline);
        restart(limits);
        NarrowClient client(_port, nullptr, c.receiveBuffer);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.narrowServer(256 * 1024));
        if (c.link != 0) {
            ASSERT_TRUE(client.paceServer(c.link));
        }
        ASSERT_TRUE(client.send(c.sent));
        Flood flood(_port, {"127.0.0.1"});
        // A bound that only a client left without its bytes meets, also on a loaded machine.
        const std::optional<NarrowClient::Ending> ending = client.readToEnd(c.reading, 180s);
        // Read whole, it is idle, and may go with the others.
        EXPECT_GT(flood.end(), limits.connections);
        ASSERT_TRUE(ending) << "neither whole nor ended";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(ending->received) == std::vector{c.body});
    }
}

// At the cap an address past its part of the connections that holds more than a browser opens gives
// one of its own first, however the others' connections rank: a flood from one address, or spread
// over a few, ends only its own.
TEST_F(BoundedHttpServerTest, AtTheCapAnAddressPastItsPartOfTheConnectionsGivesFirst) {
    const struct {
        const char* name;
        std::vector<const char*> flooding;
        bool downloads;  // the client also reads a kept-alive download meanwhile
    } cases[] = {
        {"one other address, a download read meanwhile", {"127.0.0.2"}, true},
        {"three other addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = cappedLimits(8);
        restart(limits);
        // Kept alive and idle, the nearest its deadline of all: by the order alone the first to go.
        NarrowClient idle(_port);
        ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n\r\n"));
        ASSERT_NE(idle.until("hello").find("hello"), std::string::npos);
        std::optional<NarrowClient> reader;
        if (c.downloads) reader.emplace(_port, nullptr, 0);
        Flood flood(_port, c.flooding);
        if (reader) {
            ASSERT_TRUE(reader->paceServer(1'000'000));
            ASSERT_TRUE(reader->send(download + "\r\n"));
            const std::optional<NarrowClient::Ending> ending = reader->readToEnd({.paced = 0, .answers = 1});
            ASSERT_TRUE(ending) << "neither whole nor ended";
            EXPECT_FALSE(ending->reset);
            EXPECT_TRUE(bodiesIn(ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
        }
        ASSERT_TRUE(KxTest::eventually([&] { return flood.opened() > 4 * limits.connections; }));
        flood.end();
        EXPECT_TRUE(idle.open());
        askHello(idle);
        EXPECT_TRUE(saidHello(idle));
    }
}

// Within the budget of held bytes no address holds too much of it: at the cap a download's tail
// holding more than an equal part is kept while never-readers go.
TEST_F(BoundedHttpServerTest, AtTheCapATailPastAnEqualPartIsKeptWithinTheBudget) {
    constexpr std::size_t never = 4;
    constexpr std::size_t part = 128 * 1024;
    BoundedHttpServer::Limits limits = cappedLimits(never + 1);
    limits.byteBudget = (never + 1) * part;
    start(limits);
    std::vector<std::unique_ptr<NarrowClient>> neverRead;
    for (std::size_t i = 0; i < never; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        neverRead.push_back(std::make_unique<NarrowClient>(_port, address.c_str()));
        ASSERT_TRUE(neverRead.back()->send(closingLarge));
        ASSERT_TRUE(neverRead.back()->answerCame());
    }
    NarrowClient tail(_port);
    ASSERT_TRUE(tail.narrowServer(256 * 1024));
    ASSERT_TRUE(tail.send(closingDownload));
    const std::string read = tail.take(2 * kMiB - 300 * 1024);
    ASSERT_TRUE(KxTest::othersSettle());
    ASSERT_GT(tail.serverUnsent(), part);
    RawConnection newcomer(_port, "127.0.0.20");
    EXPECT_TRUE(KxTest::eventually([&] {
        return std::any_of(neverRead.begin(), neverRead.end(), [](const auto& client) { return client->wasReset(); });
    }));
    const std::optional<NarrowClient::Ending> ending = tail.readToEnd({});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
}

// Many addresses, each a client of its own, as the sources of a flood.
struct Sources {
    explicit Sources(std::size_t count) : addresses(KxTest::loopbackAddresses(count)) {
        for (const std::string& address : addresses) sources.push_back(address.c_str());
    }
    std::vector<std::string> addresses;
    std::vector<const char*> sources;
};

// At the cap a flood spread over many addresses, each within what a browser opens, ends only
// connections that hold no answer: a client reading two downloads keeps both, though its address
// holds more connections than any flooding one.
TEST_F(BoundedHttpServerTest, AtTheCapAFloodSpreadOverManyAddressesEndsNoAnswerBeingRead) {
    const Sources flooding(1000);
    const struct {
        const char* name;
        std::size_t keptAliveFirst;  // read at full speed before its paced part
    } cases[] = {
        {"two tails, kept alive and closing", allButTheTail},
        // Its worker hands it back once the paced part is read: meanwhile it counts for its address.
        {"one still in its worker", kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = cappedLimits(8);
        restart(limits);
        NarrowClient keptAlive(_port);
        NarrowClient closes(_port);
        ASSERT_TRUE(keptAlive.narrowServer(16 * 1024));
        ASSERT_TRUE(keptAlive.send(download + "\r\n"));
        const std::string closesRead = leaveATail(closes, 2 * kMiB - allButTheTail, 16 * 1024);
        // A new address every 100 ms, past the cap.
        Flood flood(_port, flooding.sources, {.period = 100ms});
        std::optional<NarrowClient::Ending> keptAliveEnding;
        std::thread reading([&] {
            keptAliveEnding = keptAlive.readToEnd(
                {.fastFirst = c.keptAliveFirst, .paced = c.keptAliveFirst + 32 * 1024, .pace = 300ms, .answers = 1});
        });
        const std::optional<NarrowClient::Ending> closesEnding = closes.readToEnd({.pace = 300ms});
        reading.join();
        EXPECT_GT(flood.end(), limits.connections);
        ASSERT_TRUE(keptAliveEnding) << "neither whole nor ended";
        EXPECT_FALSE(keptAliveEnding->reset);
        EXPECT_TRUE(bodiesIn(keptAliveEnding->received) == std::vector{downloadPiece(0, 2 * kMiB)});
        ASSERT_TRUE(closesEnding) << "still open";
        EXPECT_FALSE(closesEnding->reset);
        EXPECT_TRUE(bodiesIn(closesRead + closesEnding->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    }
}

// At the cap an address past its part of the connections that holds more than a browser opens
// gives its own first, also those that look like readers: each of its clients took once after its
// answer was handed back, and never again.
TEST_F(BoundedHttpServerTest, AtTheCapAnAddressFarPastItsPartGivesItsOwnThoughTheyLookLikeReaders) {
    start(cappedLimits(4));
    _gate.open();
    // Another address's, kept alive and idle: by the order alone the first to go.
    NarrowClient idle(_port, "127.0.0.2");
    ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n\r\n"));
    ASSERT_NE(idle.until("hello").find("hello"), std::string::npos);
    // Three, one more than a browser opens at this cap, then each newcomer in the place of one.
    std::vector<std::unique_ptr<NarrowClient>> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(std::make_unique<NarrowClient>(_port));
        NarrowClient& client = *flood.back();
        ASSERT_TRUE(client.send("GET /held?kib=56 HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.answerCame());
        ASSERT_TRUE(KxTest::othersSettle());
        client.take(4096);
    }
    ASSERT_TRUE(KxTest::othersSettle());
    EXPECT_TRUE(idle.open());
    askHello(idle);
    EXPECT_TRUE(saidHello(idle));
}

// Past the budget of held bytes, tails whose clients stopped taking go before the tails a client
// is reading, least recently taken first, whatever each address holds of the budget.
TEST_F(BoundedHttpServerTest, PastTheBudgetTailsWhoseClientsStoppedGoBeforeTailsBeingRead) {
    constexpr std::size_t kib = 1024;
    constexpr int sendBuffer = 256 * 1024;
    const std::vector<const char*> three = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
    const struct {
        const char* name;
        std::vector<const char*> stopped;  // the addresses of the tails whose clients stop, oldest first
        std::size_t stoppedTail;
        bool takenAfterItsHold;
    } cases[] = {
        // Four addresses hold held bytes: each has a part of 256 KiB; the reader's 700 are past it.
        {"under their part, each taken once after its hold", three, 150 * kib, true},
        {"under their part, never taken after its hold", three, 150 * kib, false},
        // Two addresses: each has a part of 512 KiB.
        {"past their part", {"127.0.0.10", "127.0.0.10", "127.0.0.10"}, 200 * kib, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedHttpServer::Limits limits = cappedLimits(16);
        limits.byteBudget = 1024 * kib;
        restart(limits);
        std::vector<std::unique_ptr<NarrowClient>> stopped;
        for (const char* address : c.stopped) {
            stopped.push_back(std::make_unique<NarrowClient>(_port, address));
            leaveATail(*stopped.back(), c.stoppedTail, sendBuffer);
            if (c.takenAfterItsHold) {
                ASSERT_EQ(stopped.back()->take(4096).size(), 4096u);
            }
            // Seen by the sweep, each in a step of its own.
            std::this_thread::sleep_for(300ms);
        }
        // Once both are held the budget is passed.
        NarrowClient first(_port);
        NarrowClient second(_port);
        const std::string firstRead = leaveATail(first, 350 * kib, sendBuffer);
        const std::string secondRead = leaveATail(second, 350 * kib, sendBuffer);
        std::optional<NarrowClient::Ending> firstEnding;
        std::thread reading([&] { firstEnding = first.readToEnd({.pace = 20ms}); });
        std::optional<NarrowClient::Ending> secondEnding = second.readToEnd({.pace = 20ms});
        reading.join();
        for (const auto& [read, ending] :
             {std::pair{&firstRead, &firstEnding}, std::pair{&secondRead, &secondEnding}}) {
            ASSERT_TRUE(*ending) << "still open";
            EXPECT_FALSE((*ending)->reset);
            EXPECT_TRUE(bodiesIn(*read + (*ending)->received) == std::vector{downloadPiece(0, 2 * kMiB)});
        }
        EXPECT_TRUE(stopped.front()->wasReset());
    }
}

// A client that takes nothing of its answers is ended at their limit however often it asks again:
// its clock runs from its first answer left unsent. One that asks again once it has its last answer
// whole starts a fresh clock.
TEST_F(BoundedHttpServerTest, AClientThatTakesNothingIsEndedAtItsLimitHoweverOftenItAsks) {
    // Most of it stays unsent in the server's socket, within the bound.
    const std::string unread = "GET /held?kib=56 HTTP/1.1\r\n\r\n";
    const std::string hello = "GET /hello HTTP/1.1\r\n\r\n";
    {
        SCOPED_TRACE("its next request waiting as an answer comes back past its limit");
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 2s;
        restart(limits);
        NarrowClient client(_port);
        ASSERT_TRUE(client.send(pipelined("/large", 1) + pipelined("/held", 1) + pipelined("/large", 1)));
        ASSERT_TRUE(_gate.awaitHeld());
        std::this_thread::sleep_for(limits.headDeadline + 1s);
        _gate.open();
        EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }));
        EXPECT_EQ(_largeAnswers, 1);
    }
    // A body sent after its head is no take either.
    for (const bool withBody : {false, true}) {
        SCOPED_TRACE(withBody ? "asking every half second, a body after each head" : "asking every half second");
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 2s;
        restart(limits);
        NarrowClient client(_port);
        ASSERT_TRUE(client.send(unread));
        // Each hand-back restarting its clock, it would be kept for 100 answers.
        bool reset = false;
        for (const auto end = std::chrono::steady_clock::now() + 20s;
             !reset && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(500ms);
            reset = client.wasReset();
            if (reset) break;
            if (!withBody) {
                client.send(hello);
                continue;
            }
            client.send("POST /size HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
            std::this_thread::sleep_for(100ms);
            client.send("x");
        }
        EXPECT_TRUE(reset);
    }
    {
        SCOPED_TRACE("at the cap, before an idle connection");
        restart(cappedLimits(2));
        NarrowClient idle(_port, "127.0.0.2");
        NarrowClient client(_port);
        ASSERT_TRUE(client.send(unread));
        ASSERT_TRUE(client.answerCame());
        // Past the first take's second since its answer was left unsent.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(client.send(hello));
        }
        ASSERT_TRUE(KxTest::othersSettle());
        RawConnection newcomer(_port, "127.0.0.3");
        EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }));
        EXPECT_TRUE(idle.open());
    }
    {
        SCOPED_TRACE("asking again once its answer came whole");
        BoundedHttpServer::Limits limits = shortLimits();
        limits.headDeadline = 5s;
        restart(limits);
        NarrowClient client(_port);
        const std::vector<std::string> body{std::string(56 * 1024, '-') + "released"};
        ASSERT_TRUE(client.send(unread));
        const std::optional<NarrowClient::Ending> first = client.readToEnd({.answers = 1});
        ASSERT_TRUE(first);
        EXPECT_TRUE(bodiesIn(first->received) == body);
        // Its last take long before it asks, its next answer's first take long after.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(client.send(unread));
        const std::optional<NarrowClient::Ending> second = client.readToEnd({.first = 3s, .answers = 1});
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->reset);
        EXPECT_TRUE(bodiesIn(second->received) == body);
        EXPECT_TRUE(client.open());
    }
}

// A client seen taking before the hand-back that held its next request back, and not since, has
// taken nothing since it was held: at the cap, its clock past the first take's second, it goes
// before an idle connection.
TEST_F(BoundedHttpServerTest, AtTheCapAClientHeldBackSinceItsLastTakeGoesBeforeAnIdleConnection) {
    start(cappedLimits(2));
    NarrowClient idle(_port, "127.0.0.2");
    NarrowClient client(_port);
    ASSERT_TRUE(client.send(pipelined("/large", 4)));
    ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers == 4; }));
    ASSERT_TRUE(KxTest::othersSettle());
    ASSERT_EQ(client.take(4096).size(), 4096u);
    // Seen by the sweep; then, past the first take's second, its answers pass the bound.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(client.send(pipelined("/large", 2)));
    ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers == 5; }));
    ASSERT_TRUE(KxTest::othersSettle());
    RawConnection newcomer(_port, "127.0.0.3");
    EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }));
    EXPECT_TRUE(idle.open());
}

// A small answer of which a client's 4 KiB buffer takes one window.
const std::string oneWindow = "GET /held?kib=8 HTTP/1.1\r\n\r\n";

// Clients that each ask for one window from an address of its own, and never read it, opened one at
// a time.
class OneWindowClients {
public:
    OneWindowClients(int port, std::size_t count) : _port(port), _sources(count) {}

    // One more, from the next address.
    void open() {
        _clients.push_back(std::make_unique<NarrowClient>(_port, _sources.sources.at(_clients.size())));
        _clients.back()->send(oneWindow);
    }
    // Every one asked has its answer, or has gone; then every other thread waits, so that each is
    // handed back, holding it. A loaded machine may hand a request to the server well after its
    // client sent it.
    bool answered() const {
        return std::all_of(_clients.begin(), _clients.end(), [](const auto& client) { return client->answerCame(); }) &&
               KxTest::othersSettle();
    }

private:
    int _port;
    Sources _sources;
    std::vector<std::unique_ptr<NarrowClient>> _clients;
};

// At the cap, a flood of clients each from an address of its own that take one window of their
// answer and never read again ends neither a download read slowly, its tail or still in its worker,
// nor a page its client reads a little at a time, though each page comes on a new connection and its
// client is seen reading again only seconds after its hand-back: the flood's answers are fresh ones of
// addresses never seen reading, and go first. None of the flood goes as a reader, nor as read once:
// their kernels grow the windows they offer as the answers come, and no sign of reading shows.
void BoundedHttpServerTest::oneWindowFloodEndsNoAnswerBeingRead(const std::vector<const char*>& sources,
                                                                const KxTest::FloodLink* link) {
    const struct {
        const char* name;
        bool tail;  // else kept alive and in its worker while the pages are read
    } cases[] = {
        {"a download's tail", true},
        {"a download in its worker", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = patientCappedLimits(8);
        restart(limits);
        _gate.open();
        NarrowClient downloader(_port);
        std::string read;
        NarrowClient::Reading reading{.pace = 1s};
        if (c.tail) {
            read = leaveATail(downloader, 2 * kMiB - allButTheTail, 16 * 1024);
        } else {
            ASSERT_TRUE(downloader.narrowServer(16 * 1024));
            ASSERT_TRUE(downloader.send(download + "\r\n"));
            // Its window reopens every second read: its worker sees it reading again within 3 s.
            reading = {.paced = 80 * 1024, .pace = 500ms, .answers = 1};
        }
        std::optional<NarrowClient::Ending> downloaded;
        // A thread-sanitised build on two busy cores takes over a minute to write it.
        std::jthread reader([&] { downloaded = downloader.readToEnd(reading, 180s); });
        // Seen reading again, the tail as its worker handed it back, the download by its worker: its
        // address is one seen reading.
        std::this_thread::sleep_for(3s);
        Flood flood(_port, sources,
                    {.request = "GET /held?kib=40 HTTP/1.1\r\n\r\n", .receiveBuffer = 16 * 1024, .link = link});
        const std::string page = std::string(12 * 1024, '-') + "released";
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            std::optional<NarrowClient> client;
            {
                const auto held = flood.hold();
                client.emplace(_port);
                ASSERT_TRUE(client->send("GET /held?kib=12 HTTP/1.1\r\n" + closing));
            }
            const std::optional<NarrowClient::Ending> ending = client->readToEnd({.pace = 200ms, .chunk = 1024});
            ASSERT_TRUE(ending) << "still open";
            EXPECT_FALSE(ending->reset);
            EXPECT_TRUE(bodiesIn(ending->received) == std::vector{page});
        }
        reader.join();
        EXPECT_GT(flood.end(), limits.connections);
        ASSERT_TRUE(downloaded) << "neither whole nor ended";
        EXPECT_FALSE(downloaded->reset);
        EXPECT_TRUE(bodiesIn(read + downloaded->received) == std::vector{downloadPiece(0, 2 * kMiB)});
        EXPECT_EQ(_server->wentForRoom(GiveWay::Kind::Reading), 0u);
        EXPECT_EQ(_server->wentForRoom(GiveWay::Kind::ReadOnce), 0u);
    }
}

TEST_F(BoundedHttpServerTest, AtTheCapAFloodOfOneWindowClientsEndsNoAnswerBeingRead) {
    const Sources flooding(1000);
    oneWindowFloodEndsNoAnswerBeingRead(flooding.sources);
}

// The same in a network of its own, at MTU 1500, where a 16 KiB buffer's window grows over several
// segments, some as the answer's hand-back has come: the flood on the loopback, or behind a link that
// holds its packets to the box 10 or 50 ms, so that its kernels' acknowledgements, and the windows they
// grow, come after the hand-back.
struct FloodAway {
    const char* name;
    std::chrono::milliseconds toBox;  // 0: on the loopback
};

void PrintTo(const FloodAway& away, std::ostream* out) {
    *out << away.name;
}

class OneWindowFloodInItsOwnNetwork : public BoundedHttpServerTest, public ::testing::WithParamInterface<FloodAway> {};

TEST_P(OneWindowFloodInItsOwnNetwork, AtTheCapEndsNoAnswerBeingRead) {
    if (!KxTest::inOwnNetwork({.loopbackMtu = 1500})) return;
    if (GetParam().toBox == 0ms) {
        const Sources flooding(1000);
        oneWindowFloodEndsNoAnswerBeingRead(flooding.sources);
        return;
    }
    const KxTest::FloodLink link({.toBox = GetParam().toBox, .flood = {{"127.2.0.1", 250}, {"127.2.1.1", 250}}});
    if (!link.unavailable().empty()) GTEST_SKIP() << link.unavailable();
    std::vector<const char*> sources;
    for (const std::string& address : link.addresses()) sources.push_back(address.c_str());
    oneWindowFloodEndsNoAnswerBeingRead(sources, &link);
}

INSTANTIATE_TEST_SUITE_P(BoundedHttpServer, OneWindowFloodInItsOwnNetwork,
                         ::testing::Values(FloodAway{"OnTheLoopback", 0ms}, FloodAway{"TenMsAway", 10ms},
                                           FloodAway{"FiftyMsAway", 50ms}),
                         [](const ::testing::TestParamInfo<FloodAway>& info) { return info.param.name; });

// Reads a closing download of mib MiB at full speed, and then its buffer's worth every 50 ms, until its
// worker has handed the tail back, the server's socket holding about the send buffer then: its window
// shut between two reads, its kernel took the last bytes before the hand-back and takes nothing after
// it. Or a download kept alive whose next request, sent after it, the server refuses as it takes the
// tail back. What it read.
std::string stopAtTheHandBack(NarrowClient& client, std::size_t mib, int sendBuffer,
                              const std::string& afterTheRequestLine = closing) {
    EXPECT_TRUE(client.narrowServer(sendBuffer));
    EXPECT_TRUE(client.send("GET /download?mib=" + std::to_string(mib) + " HTTP/1.1\r\n" + afterTheRequestLine));
    std::string read = client.take(mib * kMiB - static_cast<std::size_t>(sendBuffer) - 128 * 1024);
    read += client.takeUntilHandedBack(50ms);
    EXPECT_LT(read.size(), mib * kMiB);
    return read;
}

// At the cap, a download whose client read it up to its tail and paused as its worker handed the tail
// back keeps its place past the time an answer stays fresh, within its limit: one-window clients, each
// from an address of its own, keep coming, their fresh answers go first, and the download comes whole.
TEST_F(BoundedHttpServerTest, AtTheCapADownloadPausedAsItsTailIsHandedBackOutlastsOneWindowClients) {
    const Sources flooding(1000);
    // An answer stays fresh for the head deadline: the pause is three times as long.
    const BoundedHttpServer::Limits limits = patientCappedLimits(8, 2s);
    start(limits);
    _gate.open();
    NarrowClient downloader(_port);
    const std::string read = stopAtTheHandBack(downloader, 2, 16 * 1024);
    Flood flood(_port, flooding.sources, {.request = "GET /held?kib=40 HTTP/1.1\r\n\r\n", .receiveBuffer = 16 * 1024});
    std::this_thread::sleep_for(3 * limits.headDeadline);
    EXPECT_GT(flood.opened(), limits.connections);
    const std::optional<NarrowClient::Ending> ending = downloader.readToEnd({});
    flood.end();
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    EXPECT_EQ(_server->wentForRoom(GiveWay::Kind::Reading), 0u);
}

// At the cap a connection goes as what its client was seen to be, by signs its kernel cannot give
// alone: a reader when it reads after its window stood shut, or at full speed behind a slow link, its
// window never shut; seen reading once when it read what its buffer held and stopped; fresh when it
// reads nothing, though its kernel took a window of the answer, or took the answer as a slow link
// brought it.
TEST_F(BoundedHttpServerTest, AtTheCapAConnectionGoesAsWhatItsClientWasSeenToBe) {
    using Kind = GiveWay::Kind;
    enum class Reads { Nothing, WhatItsBufferHolds, AtFullSpeed, Slowly };
    const struct {
        const char* name;
        std::size_t kib;  // of each answer, kept alive
        int receiveBuffer;
        std::uint32_t link;  // bytes a second the server's socket sends at most; 0: loopback's
        Reads reads;
        Kind kind;
        int asked = 1;  // pipelined
    } cases[] = {
        {"a client that reads nothing", 64, 4096, 0, Reads::Nothing, Kind::Fresh},
        // Its kernel takes the answer as the link brings it, after the hand-back.
        {"a client that reads nothing behind a slow link", 2048, 0, 250'000, Reads::Nothing, Kind::Fresh},
        {"a client that reads what its buffer holds once its window stood shut", 64, 4096, 0, Reads::WhatItsBufferHolds,
         Kind::ReadOnce},
        {"a client that reads once its window stood shut", 256, 4096, 0, Reads::AtFullSpeed, Kind::Reading},
        {"a client that reads at full speed behind a slow link", 2048, 0, 250'000, Reads::AtFullSpeed, Kind::Reading},
        // Each answer handed back as it reads the ones before, a window reopened or two since the last.
        {"a client that reads its pipelined answers slowly", 8, 4096, 0, Reads::Slowly, Kind::Reading, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(cappedLimits(1));
        _gate.open();
        // Behind a slow link of segments its socket paces one at a time, as it does for an MTU of 1500.
        NarrowClient client(_port, nullptr, c.receiveBuffer, c.link != 0 ? 1400 : 0);
        ASSERT_TRUE(client.connected());
        // Written whole at once: handed back before its client reads.
        ASSERT_TRUE(client.narrowServer(4 * kMiB));
        if (c.link != 0) {
            ASSERT_TRUE(client.paceServer(c.link));
        }
        ASSERT_TRUE(client.send(pipelined(("/held?kib=" + std::to_string(c.kib)).c_str(), c.asked)));
        ASSERT_TRUE(client.answerCame());
        ASSERT_TRUE(KxTest::othersSettle());
        if (c.link == 0) {
            ASSERT_TRUE(client.windowSettles());
        }
        switch (c.reads) {
            case Reads::Nothing:
                break;
            case Reads::WhatItsBufferHolds:
                ASSERT_GT(client.drain(), 0u);
                break;
            case Reads::AtFullSpeed:
                ASSERT_EQ(client.take(c.kib * 1024 / 2).size(), c.kib * 1024 / 2);
                break;
            case Reads::Slowly:
                ASSERT_TRUE(client.readToEnd({.pace = 50ms, .answers = static_cast<std::size_t>(c.asked / 2)}));
                break;
        }
        // Its window filled again, as a sweep saw; behind the slow link it was seen as it read, or has
        // taken some of the answer since its hand-back. One that reads slowly reads on as the newcomer
        // comes.
        std::jthread readingOn;
        if (c.reads == Reads::Slowly) {
            readingOn = std::jthread([&client] { client.readToEnd({.pace = 50ms}); });
        } else if (c.link == 0) {
            ASSERT_TRUE(client.windowSettles());
        } else if (c.reads == Reads::Nothing) {
            const std::uint64_t handedBack = client.serverLook().edge;
            ASSERT_TRUE(KxTest::eventually([&] { return client.serverLook().edge > handedBack; }));
            ASSERT_TRUE(client.windowSettles());
        }
        ASSERT_TRUE(goesForANewcomer(client));
        std::size_t went = 0;
        for (std::size_t kind = 0; kind < GiveWay::kKinds; ++kind) {
            went += _server->wentForRoom(static_cast<Kind>(kind));
        }
        EXPECT_EQ(went, 1u);
        EXPECT_EQ(_server->wentForRoom(c.kind), 1u);
    }
}

// At the cap a client that reads its answer at full speed behind a slow link, its window never shut, is
// a reader also when its kernel widened that window far while the answer was written: what it
// acknowledges after the hand-back is weighed against the window it offered before the answer.
TEST_F(BoundedHttpServerTest, AtTheCapAReaderIsWeighedAgainstTheWindowItOfferedBeforeItsAnswer) {
    start(cappedLimits(1));
    NarrowClient client(_port, nullptr, 0);
    const std::size_t before = client.serverLook().window;
    const auto acked = [&client] {
        const UnsentBytes::Look look = client.serverLook();
        return look.edge - look.window;
    };
    ASSERT_TRUE(client.receiveUpTo(2 * kMiB));
    // Its first MiB goes through a narrow socket, written as the link takes it.
    ASSERT_TRUE(client.narrowServer(512 * 1024));
    ASSERT_TRUE(client.paceServer(500'000));
    ASSERT_TRUE(client.send("GET /whole?mib=4 HTTP/1.1\r\n" + closing));
    std::jthread reading([&client] { client.readToEnd({.paced = 0}); });
    ASSERT_TRUE(KxTest::eventually([&] { return acked() >= kMiB; }));
    // Then the rest is written at once, and handed back with the window wide.
    ASSERT_TRUE(client.narrowServer(4 * kMiB));
    ASSERT_TRUE(client.handedBack());
    const std::uint64_t handedBack = acked();
    ASSERT_GT(client.serverLook().window, 4 * before) << "premise: the window widened while the answer was written";
    // Two signs at least against the window offered before the answer, however the looks fall; fewer than
    // two against the one at the hand-back.
    ASSERT_TRUE(KxTest::eventually([&] { return acked() >= handedBack + kMiB; }));
    ASSERT_TRUE(goesForANewcomer(client));
    EXPECT_EQ(_server->wentForRoom(GiveWay::Kind::Reading), 1u);
}

// At the cap, a flood of clients each from a new address that read what their buffer holds once, a
// while after their answer came, and never again, ends neither a download's tail its client reads
// slowly nor a page read 1 KiB a second through a 4 KiB buffer, though the page comes on a new
// connection and its client is seen reading again only seconds after its hand-back: seen reading once,
// a client is no reader, and its address none seen reading.
TEST_F(BoundedHttpServerTest, AtTheCapAFloodThatReadsOneWindowEachEndsNoAnswerBeingRead) {
    const Sources flooding(1000);
    const BoundedHttpServer::Limits limits = patientCappedLimits(8);
    start(limits);
    _gate.open();
    NarrowClient downloader(_port);
    const std::string read = leaveATail(downloader, 2 * kMiB - allButTheTail, 16 * 1024);
    std::optional<NarrowClient::Ending> downloaded;
    std::jthread reader([&] { downloaded = downloader.readToEnd({.pace = 1s}); });
    // Each read once 300 ms after its answer came, before the next newcomer comes: every connection of
    // the flood but the newest has read, once.
    Flood flood(_port, flooding.sources,
                {.period = 500ms, .request = "GET /held?kib=40 HTTP/1.1\r\n\r\n", .readOnceAfter = 300ms});
    ASSERT_TRUE(KxTest::eventually([&] { return flood.opened() > limits.connections; }));
    std::optional<NarrowClient> client;
    {
        const auto held = flood.hold();
        client.emplace(_port);
        ASSERT_TRUE(client->send("GET /held?kib=12 HTTP/1.1\r\n" + closing));
    }
    const std::optional<NarrowClient::Ending> ending = client->readToEnd({.pace = 1s, .chunk = 1024});
    reader.join();
    EXPECT_GT(flood.end(), 2 * limits.connections);
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(ending->received) == std::vector{std::string(12 * 1024, '-') + "released"});
    ASSERT_TRUE(downloaded) << "still open";
    EXPECT_FALSE(downloaded->reset);
    EXPECT_TRUE(bodiesIn(read + downloaded->received) == std::vector{downloadPiece(0, 2 * kMiB)});
}

// At the cap, a browser whose pages each show one sign of reading, as a page read through an
// application's buffer does (its kernel takes most of the page as it comes, the application takes it
// all at once after the window stood shut, and its later reads free no room the kernel tells of),
// keeps its address seen reading from one page to the next, each handed back while its address was
// seen reading: one-window clients, each from a new address, go first long after the reader that first
// showed its address reading, and each page comes whole.
TEST_F(BoundedHttpServerTest, AtTheCapPagesEachSeenReadingOnceKeepTheirAddressSeenReading) {
    const Sources flooding(1000);
    const BoundedHttpServer::Limits limits = patientCappedLimits(8, 5s);
    start(limits);
    _gate.open();
    // A reader, which asks again within the head deadline: the address holds a connection throughout.
    NarrowClient reader(_port);
    // Written whole at once: handed back before its client reads.
    ASSERT_TRUE(reader.narrowServer(4 * kMiB));
    ASSERT_TRUE(reader.send("GET /held?kib=256 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(reader.answerCame());
    ASSERT_TRUE(reader.windowSettles());
    ASSERT_TRUE(reader.readToEnd({.answers = 1}));
    const auto readerRead = std::chrono::steady_clock::now();
    std::size_t asked = 0;
    Flood flood(_port, flooding.sources, {.request = "GET /held?kib=40 HTTP/1.1\r\n\r\n", .receiveBuffer = 16 * 1024});
    const std::string page = std::string(8 * 1024, '-') + "released";
    for (int i = 0; std::chrono::steady_clock::now() - readerRead < 2 * limits.headDeadline; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(reader.send("GET /hello HTTP/1.1\r\n\r\n"));
        ++asked;
        ASSERT_TRUE(KxTest::eventually([&] { return bodiesIn(reader.until("hello", 0s)).size() == asked; }));
        std::optional<NarrowClient> client;
        {
            const auto held = flood.hold();
            client.emplace(_port);
            ASSERT_TRUE(client->send("GET /held?kib=8 HTTP/1.1\r\n" + closing));
        }
        ASSERT_TRUE(client->answerCame());
        ASSERT_TRUE(client->windowSettles());
        std::string read;
        client->drain(&read);
        const std::optional<NarrowClient::Ending> ending = client->readToEnd({});
        ASSERT_TRUE(ending) << "still open";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{page});
        // A browser's two connections at most: the next page's comes once this one is gone.
        ASSERT_TRUE(client->letGo());
    }
    EXPECT_GT(flood.end(), limits.connections);
    EXPECT_TRUE(reader.open());
}

// At the cap, a page read once keeps its address seen reading only where the address was seen reading
// within the time an answer stays fresh before its hand-back: an address whose reader stopped longer
// ago is not seen reading, and its idle connection goes before another address's fresh answers.
TEST_F(BoundedHttpServerTest, AtTheCapAPageReadOnceLongAfterItsAddressLastReadKeepsItNotSeenReading) {
    const BoundedHttpServer::Limits limits = patientCappedLimits(6, 3s);
    start(limits);
    _gate.open();
    const char* const lapsed = "127.0.0.10";
    // A reader, then stopped: its download stays in its worker.
    NarrowClient download(_port, lapsed);
    ASSERT_TRUE(download.narrowServer(64 * 1024));
    ASSERT_TRUE(download.send(closingDownload));
    ASSERT_EQ(download.take(512 * 1024).size(), 512 * 1024u);
    std::this_thread::sleep_for(limits.headDeadline + 1s);
    const std::string page = "GET /held?kib=56 HTTP/1.1\r\n\r\n";
    NarrowClient readOnce(_port, lapsed);
    ASSERT_TRUE(readOnce.send(page));
    ASSERT_TRUE(readOnce.answerCame());
    std::vector<std::unique_ptr<NarrowClient>> fresh;
    for (int i = 0; i < 3; ++i) {
        fresh.push_back(std::make_unique<NarrowClient>(_port, "127.0.0.20"));
        ASSERT_TRUE(fresh.back()->send(page));
        ASSERT_TRUE(fresh.back()->answerCame());
    }
    ASSERT_TRUE(readOnce.windowSettles());
    ASSERT_GT(readOnce.drain(), 0u);
    ASSERT_TRUE(KxTest::othersSettle());
    const NarrowClient idle(_port, lapsed);
    ASSERT_TRUE(idle.accepted());
    NarrowClient newcomer(_port, "127.0.0.30");
    askHello(newcomer);
    EXPECT_TRUE(saidHello(newcomer));
    EXPECT_TRUE(idle.letGo());
    for (const auto& client : fresh) EXPECT_TRUE(client->open());
    EXPECT_TRUE(readOnce.open());
}

// At the cap, a new connection's request that came with it is read at its accept, before the next
// newcomer is weighed: while every other connection holds a one-window answer, each from its own
// address, a client's new connection is answered each time, though newcomers come right behind it.
TEST_F(BoundedHttpServerTest, AtTheCapANewConnectionsRequestIsReadAtItsAccept) {
    constexpr std::size_t rounds = 20;
    constexpr std::size_t behind = 2;
    const BoundedHttpServer::Limits limits = cappedLimits(8);
    start(limits);
    _gate.open();
    OneWindowClients oneWindows(_port, limits.connections + rounds * behind);
    for (std::size_t i = 0; i < limits.connections; ++i) oneWindows.open();
    ASSERT_TRUE(oneWindows.answered());
    for (std::size_t i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        NarrowClient client(_port, "127.0.0.1", 0);
        askHello(client);
        // Come with the connection, also where a loaded machine handles the newcomers' packets first.
        ASSERT_TRUE(KxTest::eventually([&] { return client.delivered(); }));
        for (std::size_t j = 0; j < behind; ++j) oneWindows.open();
        EXPECT_TRUE(saidHello(client));
        ASSERT_TRUE(oneWindows.answered());
    }
}

// At the cap, an address seen reading lately, through a download's tail it reads slowly or read within
// the head deadline, keeps its kept-alive connection between two requests, which holds no answer, while
// one-window clients, each from a new address, keep coming: their fresh answers go first, and the
// connection answers its next request.
TEST_F(BoundedHttpServerTest, AtTheCapAnIdleConnectionOfAnAddressSeenReadingGoesAfterOneWindowClients) {
    const struct {
        const char* name;
        NarrowClient::Reading tail;
        // From the tail's end to the first newcomer; 0: they come while it is read.
        std::chrono::seconds after;
        std::size_t rounds;
        std::chrono::seconds headDeadline;
    } cases[] = {
        {"its download's tail read meanwhile", {.pace = 500ms}, 0s, 12, 60s},
        {"its download's tail read 6 s before, within the head deadline", {}, 6s, 2, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = patientCappedLimits(8, c.headDeadline);
        restart(limits);
        _gate.open();
        NarrowClient idle(_port, nullptr, 0);
        const auto askAgain = [&idle](std::size_t answers) {
            ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(KxTest::eventually([&] { return bodiesIn(idle.until("hello", 0s)).size() == answers; }));
        };
        askAgain(1);
        // Its answer taken whole, a sweep sees that it holds none.
        std::this_thread::sleep_for(3 * BoundedHttpServer::sweepPeriod);
        // Handed back by its worker, which saw its client read through to the end.
        NarrowClient downloader(_port);
        const std::string read = leaveATail(downloader, 2 * kMiB - allButTheTail, 256 * 1024);
        std::optional<NarrowClient::Ending> downloaded;
        std::jthread reader([&] { downloaded = downloader.readToEnd(c.tail); });
        std::size_t asked = 1;
        if (c.after != 0s) {
            reader.join();
            std::this_thread::sleep_for(c.after);
            // Its own head deadline afresh.
            askAgain(++asked);
        }
        OneWindowClients oneWindows(_port, limits.connections - 2 + c.rounds);
        for (std::size_t i = 2; i < limits.connections; ++i) oneWindows.open();
        ASSERT_TRUE(oneWindows.answered());
        for (std::size_t i = 0; i < c.rounds; ++i) {
            SCOPED_TRACE(i);
            oneWindows.open();
            ASSERT_TRUE(oneWindows.answered());
            ASSERT_TRUE(idle.open());
        }
        askHello(idle);
        EXPECT_EQ(bodiesIn(answerOn(idle)), std::vector<std::string>(asked + 1, "hello"));
        if (reader.joinable()) reader.join();
        ASSERT_TRUE(downloaded) << "neither whole nor ended";
        EXPECT_FALSE(downloaded->reset);
        EXPECT_TRUE(bodiesIn(read + downloaded->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    }
}

// Past the budget, a download's tail is judged as its worker hands it back by the takes its worker
// saw: a reader, kept while the tails of other addresses, taken a little after their hold and then
// stopped, go, though its client takes again only seconds later.
TEST_F(BoundedHttpServerTest, PastTheBudgetADownloadsTailJustHandedBackIsAReader) {
    constexpr int sendBuffer = 256 * 1024;
    BoundedHttpServer::Limits limits = cappedLimits(16);
    // The stopped tails, about 100 KiB each, are within it; the download's tail passes it.
    limits.byteBudget = 400 * 1024;
    start(limits);
    std::vector<std::unique_ptr<NarrowClient>> stopped;
    for (const char* address : {"127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
        stopped.push_back(std::make_unique<NarrowClient>(_port, address));
        leaveATail(*stopped.back(), 100 * 1024, sendBuffer);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(stopped.back()->take(4096).size(), 4096u);
        // Seen by the sweep, each in a step of its own.
        std::this_thread::sleep_for(300ms);
    }
    NarrowClient client(_port);
    const std::string read = leaveATail(client, 300 * 1024, sendBuffer);
    const std::optional<NarrowClient::Ending> ending = client.readToEnd({.paced = 8 * 1024, .pace = 2s});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    EXPECT_TRUE(stopped.front()->wasReset());
}

// Past the budget, a refusal held after a download its client read is weighed from the refusal on: its
// client, which took nothing of it, goes as one whose kernel alone took what it did, before a tail whose
// client read it and stopped earlier.
TEST_F(BoundedHttpServerTest, PastTheBudgetARefusalIsWeighedByWhatItsClientTookOfIt) {
    constexpr int sendBuffer = 32 * 1024;
    BoundedHttpServer::Limits limits = cappedLimits(16);
    // The refusal is held once its client has had so long to take it.
    limits.lingerTime = 2s;
    // Each socket holds about 50 KiB once its worker is done: one is within it, both are past it.
    limits.byteBudget = 64 * 1024;
    start(limits);
    NarrowClient tail(_port, "127.0.0.10");
    const std::string read = stopAtTheHandBack(tail, 2, sendBuffer);
    const std::size_t tailHolds = tail.untakenOf(2 * kMiB, read.size());
    ASSERT_LE(tailHolds, limits.byteBudget) << "premise: the tail alone is within the budget";
    // Its download is handed back with less than the bound unsent: its bad head is read and refused.
    NarrowClient refused(_port, "127.0.0.11");
    const std::string refusedRead = stopAtTheHandBack(refused, 2, sendBuffer, "\r\nGET  / HTTP/1.1\r\n\r\n");
    ASSERT_GT(tailHolds + refused.untakenOf(2 * kMiB, refusedRead.size()), limits.byteBudget)
        << "premise: the refusal's hold passes the budget";
    EXPECT_TRUE(KxTest::eventually([&] { return refused.wasReset(); }));
    EXPECT_TRUE(tail.open());
    const std::optional<NarrowClient::Ending> ending = tail.readToEnd({});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
}

// A receive buffer, set before the client connects, of which its kernel takes several MiB of an answer
// by itself.
constexpr int kLargeReceiveBuffer = 4 * 1024 * 1024;

// Past the budget the tails whose clients stopped taking go first, whatever they read before: before a
// download read at full speed through a large buffer, handed back before any sign of reading shows (its
// window never shut, and its kernel took more than a few of its windows by itself), then read slowly.
// Tails read once more after they stood untaken go first as well as tails untaken since their hand-back.
TEST_F(BoundedHttpServerTest, PastTheBudgetTailsWhoseClientsStoppedGoBeforeALargeBuffersDownload) {
    constexpr int attackersSendBuffer = 512 * 1024;
    const struct {
        const char* name;
        bool readAgain;  // the attackers' tails, once they stood untaken past the time an answer stays fresh
    } cases[] = {
        {"tails read once more after they stood untaken", true},
        {"tails untaken since their hand-back", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedHttpServer::Limits limits = cappedLimits(16);
        // An answer stays fresh so long.
        limits.headDeadline = 2s;
        // The attackers' tails hold about 2.8 MB, the victim's 2 to 2.7 MB: each within it, together past it.
        limits.byteBudget = 7 * kMiB / 2;
        restart(limits);
        const std::vector<const char*> addresses = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                                                    "127.0.0.14"};
        std::vector<std::unique_ptr<NarrowClient>> attackers;
        // Each attacker's window edge after its client's last read, as the server has it.
        std::vector<std::uint64_t> lastEdges(addresses.size());
        // Its last take known to the server before the next attacker's.
        const auto settled = [&](std::size_t attacker) {
            if (!attackers[attacker]->windowSettles()) return false;
            lastEdges[attacker] = attackers[attacker]->serverEdge();
            return true;
        };
        for (const char* address : addresses) {
            attackers.push_back(std::make_unique<NarrowClient>(_port, address));
            stopAtTheHandBack(*attackers.back(), 2, attackersSendBuffer);
            ASSERT_TRUE(settled(attackers.size() - 1));
        }
        std::this_thread::sleep_for(limits.headDeadline + 500ms);
        if (c.readAgain) {
            for (std::size_t attacker = 0; attacker < attackers.size(); ++attacker) {
                ASSERT_GT(attackers[attacker]->drain(), 0u);
                ASSERT_TRUE(settled(attacker));
                // Seen by the sweep, each in a step of its own.
                std::this_thread::sleep_for(300ms);
            }
        }
        std::size_t tailsHold = 0;
        for (std::size_t attacker = 0; attacker < attackers.size(); ++attacker) {
            ASSERT_EQ(attackers[attacker]->serverEdge(), lastEdges[attacker])
                << "premise: attacker " << attacker << " took nothing since its client's last read, so that the "
                << "first is the least recently taken";
            tailsHold += attackers[attacker]->serverUnsent();
        }
        ASSERT_LE(tailsHold, limits.byteBudget) << "premise: the attackers' tails alone are within the budget";
        NarrowClient victim(_port, nullptr, kLargeReceiveBuffer);
        // Its kernel takes 7.7 to 8.3 MB by itself, and the server's socket holds up to about 2.8 MB: the
        // 9.4 MB left after its first 6 MiB fit in both, so that its worker hands the tail back while its
        // client reads nothing. Through a smaller socket its worker could wait for the slow reads below,
        // and the fast ones after them would leave it nothing to hand back.
        ASSERT_TRUE(victim.narrowServer(2 * kMiB));
        ASSERT_TRUE(victim.send("GET /download?mib=15 HTTP/1.1\r\n" + closing));
        std::string read = victim.take(6 * kMiB);
        ASSERT_TRUE(victim.handedBack()) << "premise: the victim's worker hands its tail back while its client reads "
                                         << "nothing";
        // What the server held as it took the tail back, at least: its client's kernel may have taken more since.
        const std::size_t victimHolds = victim.untakenOf(15 * kMiB, read.size());
        ASSERT_GT(tailsHold + victimHolds, limits.byteBudget)
            << "premise: the victim's hand-back takes the held bytes past the budget";
        ASSERT_LE(victimHolds, limits.byteBudget) << "premise: the victim's tail alone is within the budget";
        const std::optional<NarrowClient::Ending> ending =
            victim.readToEnd({.paced = 64 * 1024, .pace = 250ms, .chunk = 5 * 1024});
        ASSERT_TRUE(ending) << "still open";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 15 * kMiB)});
        EXPECT_TRUE(attackers.front()->wasReset());
    }
}

// Past the budget, answers of which their clients' kernels alone took a window go before tails their
// clients take a segment a second and before a tail being read: a one-window flood that passes the
// budget ends its own answers, however recently they were handed back.
TEST_F(BoundedHttpServerTest, PastTheBudgetOneWindowAnswersGoBeforeTailsTakenASegmentASecond) {
    constexpr std::size_t kib = 1024;
    BoundedHttpServer::Limits limits = cappedLimits(16);
    // The tails hold about 500 KB, less the longer their clients take; each one-window answer about
    // 120: eight pass it whatever the tails hold.
    limits.byteBudget = 896 * kib;
    // Each tail's socket holds at most about 200 KiB as its worker hands it back: the four stay within
    // the budget until a sweep has seen what their clients took since.
    constexpr int sendBuffer = 100 * kib;
    restart(limits);
    _gate.open();
    struct Tail {
        std::unique_ptr<NarrowClient> client;
        std::string read;
        std::chrono::milliseconds every;
    };
    std::vector<Tail> tails;
    for (const char* address : {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
        tails.push_back({std::make_unique<NarrowClient>(_port, address), {}, tails.size() < 3 ? 1000ms : 200ms});
        tails.back().read = leaveATail(*tails.back().client, 150 * kib, sendBuffer);
    }
    std::atomic<int> secondsTaken{0};
    std::jthread taker([&](const std::stop_token& taking) {
        for (auto step = 100ms; !taking.stop_requested(); std::this_thread::sleep_for(100ms), step += 100ms) {
            for (Tail& tail : tails) {
                if (step % tail.every == 0ms) tail.client->drain(&tail.read);
            }
            if (step % 1s == 0ms) ++secondsTaken;
        }
    });
    std::this_thread::sleep_for(2s);
    // Just after the tails taken a second apart were seen taking: by their last takes alone they
    // would go before every one-window answer.
    const int taken = secondsTaken;
    ASSERT_TRUE(KxTest::eventually([&] { return secondsTaken > taken; }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::unique_ptr<NarrowClient>> oneWindow;
    // Until the budget is passed: the first of them goes.
    for (int last = 20; last < 28 && (oneWindow.empty() || !oneWindow.front()->wasReset()); ++last) {
        const std::string address = "127.0.0." + std::to_string(last);
        oneWindow.push_back(std::make_unique<NarrowClient>(_port, address.c_str()));
        ASSERT_TRUE(oneWindow.back()->narrowServer(128 * 1024));
        ASSERT_TRUE(oneWindow.back()->send("GET /held?kib=120 HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(oneWindow.back()->answerCame());
        ASSERT_TRUE(KxTest::othersSettle());
    }
    taker.request_stop();
    taker.join();
    EXPECT_TRUE(oneWindow.front()->wasReset());
    for (std::size_t later = 1; later < oneWindow.size(); ++later) EXPECT_TRUE(oneWindow[later]->open()) << later;
    for (Tail& tail : tails) {
        const std::optional<NarrowClient::Ending> ending = tail.client->readToEnd({});
        ASSERT_TRUE(ending) << "still open";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(tail.read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    }
}

// At the cap, an answer in its first round trip, untaken since its hand-back, goes after the
// connections that hold none: a flood of idle connections from new addresses ends neither a closing
// answer nor one held back past the bound whose client first takes a while after it came.
TEST_F(BoundedHttpServerTest, AtTheCapAnAnswerInItsFirstRoundTripGoesAfterIdleConnections) {
    const Sources flooding(1000);
    const struct {
        const char* name;
        std::string sent;
        std::string body;
    } cases[] = {
        {"a closing answer", "GET /held?kib=48 HTTP/1.1\r\n" + closing, std::string(48 * 1024, '-') + "released"},
        {"an answer held back past the bound", "GET /held?kib=120 HTTP/1.1\r\n\r\n",
         std::string(120 * 1024, '-') + "released"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedHttpServer::Limits limits = cappedLimits(8);
        restart(limits);
        _gate.open();
        Flood flood(_port, flooding.sources, {.period = 50ms});
        ASSERT_TRUE(KxTest::eventually([&] { return flood.opened() > limits.connections; }));
        // Newer than every idle connection: the last of them to go.
        NarrowClient client(_port);
        // Written whole at once: the worker hands it back without a wait.
        ASSERT_TRUE(client.narrowServer(256 * 1024));
        ASSERT_TRUE(client.send(c.sent));
        const std::optional<NarrowClient::Ending> ending = client.readToEnd({.first = 300ms, .answers = 1});
        EXPECT_GT(flood.end(), limits.connections);
        ASSERT_TRUE(ending) << "neither whole nor ended";
        EXPECT_FALSE(ending->reset);
        EXPECT_TRUE(bodiesIn(ending->received) == std::vector{c.body});
    }
}

// A client whose next request waits for a worker past the head deadline, its earlier answer read
// meanwhile, took since its clock started: its next answer gets a fresh clock, and comes whole
// though its client first takes it a while after it came.
TEST_F(BoundedHttpServerTest, AClientThatReadWhileItsRequestWaitedGetsAFreshClock) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 2s;
    limits.writeTimeout = kPatientWrites;
    limits.admission.inHandPerAddress = 1;
    start(limits);
    NarrowClient client(_port);
    ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.answerCame());
    ASSERT_TRUE(KxTest::othersSettle());
    // Another connection of the address holds its worker.
    hold("/held", 1);
    ASSERT_TRUE(client.send("GET /held?kib=56 HTTP/1.1\r\n\r\n"));
    const std::optional<NarrowClient::Ending> first = client.readToEnd({.answers = 1});
    ASSERT_TRUE(first);
    EXPECT_TRUE(bodiesIn(first->received) == largeAnswers(1));
    std::this_thread::sleep_for(limits.headDeadline + 500ms);
    release();
    const std::optional<NarrowClient::Ending> second = client.readToEnd({.first = 100ms, .answers = 1});
    ASSERT_TRUE(second) << "neither whole nor ended";
    EXPECT_FALSE(second->reset);
    EXPECT_TRUE(bodiesIn(second->received) == std::vector{std::string(56 * 1024, '-') + "released"});
}

// However fast connections come, a turn of the serving thread accepts only so many and then reads the
// others and sweeps: while connections are opened and reset as fast as this process can, from many
// addresses, a client that takes nothing of its answer is ended at its limit, and a download read at
// 40 KiB/s comes whole.
TEST_F(BoundedHttpServerTest, AFloodOfConnectionsLeavesEachTurnToTheOthers) {
    const Sources flooding(64);
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 2s;
    start(limits);
    NarrowClient neverReads(_port);
    ASSERT_TRUE(neverReads.send(closingLarge));
    ASSERT_TRUE(neverReads.answerCame());
    NarrowClient downloader(_port, nullptr, 0);
    ASSERT_TRUE(downloader.send("GET /download?mib=1 HTTP/1.1\r\n" + closing));
    std::atomic<bool> opening{true};
    std::vector<std::jthread> openers;
    for (std::size_t i = 0; i < 4; ++i) {
        openers.emplace_back([&, i] {
            for (std::size_t next = i; opening; next += 4) {
                NarrowClient(_port, flooding.sources[next % flooding.sources.size()], 0).resetAtClose();
            }
        });
    }
    const std::optional<NarrowClient::Ending> ending = downloader.readToEnd({.pace = 100ms});
    // Ended while the flood went on, long before the download's end.
    EXPECT_TRUE(neverReads.wasReset());
    opening = false;
    openers.clear();
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(ending->received) == std::vector{downloadPiece(0, kMiB)});
}

// The head deadline runs from a connection's last answer: a kept-alive route that runs past it
// leaves the connection open for the next request.
TEST_F(BoundedHttpServerTest, AKeptAliveRouteThatRunsPastTheHeadDeadlineKeepsItsConnection) {
    const BoundedHttpServer::Limits limits = shortLimits();
    start(limits);
    RawConnection client(_port);
    ASSERT_TRUE(client.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(_gate.awaitHeld());
    std::this_thread::sleep_for(limits.headDeadline + 500ms);
    _gate.open();
    ASSERT_NE(client.until("released").find("released"), std::string::npos);
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
    EXPECT_NE(client.until("hello").find("hello"), std::string::npos);
}

// A connection taken for room between requests, every byte of its answers acknowledged, is closed
// when its FIN can go at once: its client reads what it holds of its answer, then an end. With its
// client's window shut, with bytes of its answer still unsent though the window is open, and when it
// never got an answer, it is reset.
TEST_F(BoundedHttpServerTest, AConnectionTakenForRoomWithNothingLeftToSendIsClosedWhileItsClientsWindowIsOpen) {
    enum class Asks { Nothing, OneAnswer, ItsWindowWhole, ALongAnswer };
    const struct {
        const char* name;
        Asks asks;
        int receiveBuffer;
        bool reset;
        std::uint32_t link = 0;  // bytes a second the server's socket sends at most; 0: loopback's
    } cases[] = {
        {"its answer acknowledged, its client's window open", Asks::OneAnswer, 0, false},
        {"its answer acknowledged, its client's window shut", Asks::ItsWindowWhole, 4096, true},
        // In the smallest segments, which its socket paces one at a time.
        {"bytes of its answer unsent, its client's window open", Asks::ALongAnswer, 0, true, 20'000},
        {"idle since its accept", Asks::Nothing, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(cappedLimits(1));
        _gate.open();
        // The length of a kept-alive answer's head, where its length has four digits.
        RawConnection probe(_port);
        probe.send("GET /held?bytes=1000 HTTP/1.1\r\n\r\n");
        const std::size_t head = probe.until("released").size() - 1008;
        // Handed back, it makes room for the client.
        ASSERT_TRUE(KxTest::othersSettle());
        NarrowClient client(_port, nullptr, c.receiveBuffer, c.link != 0 ? 88 : 0);
        std::string body = std::string((c.asks == Asks::ALongAnswer ? 60 : 16) * 1024, '-') + "released";
        if (c.asks == Asks::ItsWindowWhole) {
            // As long as the window the client offers, so that it fills it.
            const std::size_t window = client.serverLook().window;
            ASSERT_GT(window, head + 1008);
            body = std::string(window - head - 8, '-') + "released";
        }
        if (c.link != 0) {
            ASSERT_TRUE(client.paceServer(c.link));
        }
        if (c.asks != Asks::Nothing) {
            ASSERT_TRUE(client.send("GET /held?bytes=" + std::to_string(body.size() - 8) + " HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(KxTest::eventually([&] {
                const UnsentBytes::Look look = client.serverLook();
                if (c.link != 0) return look.unsent > 0 && look.window > 0;
                return look.unsent == 0 && (look.window == 0) == c.reset;
            }));
            ASSERT_TRUE(KxTest::othersSettle());
        }
        if (c.link != 0) {
            // Right as its client takes more of it, so that it goes for the bytes unsent alone.
            const std::uint64_t edge = client.serverLook().edge;
            ASSERT_TRUE(KxTest::eventually([&] { return client.serverLook().edge > edge; }, KxTest::waitLimit, 100us));
        }
        RawConnection newcomer(_port, "127.0.0.2");
        // Read only once it has gone: a read would open its window.
        ASSERT_TRUE(KxTest::eventually([&] { return !client.open(); }));
        const std::optional<NarrowClient::Ending> ending = client.readToEnd({});
        ASSERT_TRUE(ending) << "still open";
        EXPECT_EQ(ending->reset, c.reset);
        if (c.asks != Asks::Nothing && c.link == 0) {
            EXPECT_TRUE(bodiesIn(ending->received) == std::vector{body});
        }
    }
}

// A refusal is an answer like any other, also after a download, or of a download that waited too
// long for a worker: left unread, its connection is reset at the head deadline.
TEST_F(BoundedHttpServerTest, ARefusalLeftUnreadIsResetAtTheHeadDeadline) {
    {
        SCOPED_TRACE("a download's 503 after waiting for a worker");
        BoundedHttpServer::Limits limits = heldLimits(1);
        limits.headDeadline = 2s;
        limits.admission.longestWait = 300ms;
        restart(limits);
        NarrowClient client(_port);
        ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.answerCame());
        ASSERT_TRUE(KxTest::othersSettle());
        hold("/held", 1, "127.0.0.3");
        ASSERT_TRUE(client.send(download + "\r\n"));
        EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }, 20s));
        release();
    }
    {
        SCOPED_TRACE("a head refused after a kept-alive download");
        restart(shortLimits());
        NarrowClient client(_port);
        ASSERT_TRUE(client.send(download + "\r\nGET  / HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(client.take(allButTheTail).size(), allButTheTail);
        EXPECT_TRUE(KxTest::eventually([&] { return client.wasReset(); }, 20s));
    }
}

// Nothing that a client has not taken is left to the kernel by a stop: connections queued, in a
// worker when the stop came or past its grace, are reset with the others.
TEST_F(BoundedHttpServerTest, AStopLeavesNoUntakenAnswerToTheKernel) {
    BoundedHttpServer::Limits limits = heldLimits(3);
    limits.stopGrace = 1s;
    start(limits);
    // Read a little, then paused: seen taking before the stop, not since.
    NarrowClient paused(_port);
    ASSERT_TRUE(paused.send(downloadNeverRead));
    ASSERT_EQ(paused.take(256 * 1024).size(), 256 * 1024u);
    ASSERT_TRUE(paused.windowSettles());
    // Its first answer unread, its next request queued while the workers are busy.
    NarrowClient queued(_port);
    ASSERT_TRUE(queued.send("GET /large HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers == 1; }));
    // Its first answer unread, its next route held past the grace.
    NarrowClient held(_port);
    ASSERT_TRUE(held.send("GET /large HTTP/1.1\r\n\r\nGET /held HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(_gate.awaitHeld());
    NarrowClient writing(_port);
    ASSERT_TRUE(writing.send("GET /whole?mib=64 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(writing.answerCame());
    ASSERT_TRUE(queued.send("GET /hello HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(KxTest::othersSettle());
    _server->stop();
    std::this_thread::sleep_for(limits.stopGrace + 500ms);
    _gate.open();
    for (const auto& [name, client] : {std::pair{"paused", &paused}, std::pair{"queued", &queued},
                                       std::pair{"held", &held}, std::pair{"writing", &writing}}) {
        EXPECT_TRUE(KxTest::eventually([&] { return client->wasReset(); })) << name;
    }
}

// At a stop a connection whose client takes its answers is closed once it is seen taking, though
// its takes come far apart; one whose client takes nothing is reset.
TEST_F(BoundedHttpServerTest, AStopClosesAReaderSeenTakingAndResetsANeverReader) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 60s;
    limits.stopGrace = 2s;
    start(limits);
    NarrowClient neverReads(_port);
    ASSERT_TRUE(neverReads.send(closingLarge));
    NarrowClient reader(_port);
    ASSERT_TRUE(reader.send(closingDownload));
    // The stop comes while the reader pauses, its tail in the server's socket: once the window it
    // offered last has reached the server, and a second before it reads on.
    const std::optional<NarrowClient::Ending> ending =
        reader.readToEnd({.paced = allButTheTail, .pause = 1s, .atPause = [this] {
                              std::this_thread::sleep_for(300ms);
                              ASSERT_TRUE(KxTest::othersSettle());
                              _server->stop();
                          }});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
    EXPECT_TRUE(KxTest::eventually([&] { return neverReads.wasReset(); }));
}

// At a stop a kept-alive download whose client sent its next request meanwhile is closed once its
// client is seen taking: that request is read and dropped first, as a close with bytes unread
// resets the connection.
TEST_F(BoundedHttpServerTest, AStopClosesAReaderWhoseNextRequestWaitsUnread) {
    BoundedHttpServer::Limits limits = shortLimits();
    limits.headDeadline = 60s;
    start(limits);
    NarrowClient client(_port);
    ASSERT_TRUE(client.send(download + "\r\n"));
    const std::string read = client.take(256 * 1024);
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(KxTest::othersSettle());
    _server->stop();
    const std::optional<NarrowClient::Ending> ending = client.readToEnd({});
    ASSERT_TRUE(ending) << "still open";
    EXPECT_FALSE(ending->reset);
    EXPECT_TRUE(bodiesIn(read + ending->received) == std::vector{downloadPiece(0, 2 * kMiB)});
}

// A stop follows the connections it holds for its grace from its start, once: a route held past the
// grace does not have them followed again once its worker is done.
TEST_F(BoundedHttpServerTest, AStopEndsAsItsRouteOutlastingTheGraceEnds) {
    BoundedHttpServer::Limits limits = heldLimits(1);
    limits.stopGrace = 2s;
    start(limits);
    NarrowClient neverReads(_port);
    ASSERT_TRUE(neverReads.send(closingLarge));
    ASSERT_TRUE(KxTest::eventually([&] { return _largeAnswers == 1; }));
    hold("/held", 1);
    _server->stop();
    std::this_thread::sleep_for(limits.stopGrace + 500ms);
    const auto released = std::chrono::steady_clock::now();
    _gate.open();
    _thread.join();
    // Followed again, the never-reader would keep the stop another grace: far more than the time a
    // loaded machine takes to end the route and let its connections go.
    EXPECT_LT(std::chrono::steady_clock::now() - released, limits.stopGrace / 2);
    EXPECT_TRUE(neverReads.wasReset());
}

std::size_t openDescriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// What the kernel still counts unsent for a client that reset its connection is no answer to wait
// for: the connection is let go at once, from a worker or while its next request is held back, and
// its address's count with it.
TEST_F(BoundedHttpServerTest, AClientThatResetsItsConnectionIsLetGoAtOnceWithItsCount) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"a download in its worker", downloadNeverRead},
        {"answers held back", pipelined("/large", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart(cappedLimits(2));
        // Answered, so that it is accepted before the descriptors are counted.
        NarrowClient idle(_port, "127.0.0.2");
        ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\n\r\n"));
        ASSERT_NE(idle.until("hello").find("hello"), std::string::npos);
        ASSERT_TRUE(KxTest::othersSettle());
        const std::size_t before = openDescriptors();
        {
            NarrowClient client(_port);
            ASSERT_TRUE(client.send(c.sent));
            ASSERT_TRUE(client.answerCame());
            ASSERT_TRUE(KxTest::othersSettle());
            client.resetAtClose();
        }
        EXPECT_TRUE(KxTest::eventually([&] { return openDescriptors() == before; }, 5s));
        // At the cap with it still counted, the newcomer would take the idle connection's room.
        RawConnection newcomer(_port, "127.0.0.3");
        askHello(newcomer);
        EXPECT_TRUE(saidHello(newcomer));
        EXPECT_TRUE(idle.open());
    }
}

// Last reads are weighed in steps of the sweep that follows them; an answer stays fresh for the head
// deadline.
TEST(BoundedHttpServer, WeighsItsConnectionsInStepsOfItsSweep) {
    BoundedHttpServer::Limits limits;
    limits.connections = 9;
    limits.byteBudget = 1000;
    limits.headDeadline = 7s;
    const BoundedHttpServer::Clock::time_point now(5s);
    for (const GiveWay::Need need : {GiveWay::Need::Connection, GiveWay::Need::HeldBytes}) {
        const GiveWay::Room room = BoundedHttpServer::roomFor(need, limits, now);
        EXPECT_EQ(room.need, need);
        EXPECT_EQ(room.limit, need == GiveWay::Need::Connection ? 9u : 1000u);
        EXPECT_EQ(room.now, now);
        EXPECT_EQ(room.readStep, BoundedHttpServer::sweepPeriod);
        EXPECT_EQ(room.freshFor, 7s);
    }
}

TEST(BoundedHttpServer, EndsAndFreesItsPortWhetherOrNotItServed) {
    { BoundedHttpServer unbound; }
    int port = 0;
    {
        BoundedHttpServer bound;
        port = bound.bindAndListen("127.0.0.1", 0);
        ASSERT_GT(port, 0);
    }
    EXPECT_FALSE(RawConnection(port).connected());
    BoundedHttpServer stopped;
    port = stopped.bindAndListen("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    stopped.stop();
    stopped.serve();  // returns at once
}

TEST_F(BoundedHttpServerTest, ARouteThatStopsTheServerIsStillAnswered) {
    start(shortLimits());
    RawConnection connection(_port);
    connection.send("GET /stop HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::optional<std::string> received = connection.untilClosed();
    ASSERT_TRUE(received) << "still open";
    EXPECT_TRUE(_stopSeen);
    EXPECT_EQ(received->rfind("HTTP/1.1 200 OK", 0), 0u) << *received;
    EXPECT_NE(received->find("stopping"), std::string::npos) << *received;
    _thread.join();
}

}  // namespace
