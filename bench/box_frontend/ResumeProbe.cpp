// Whether a client that pipelines, is held back for the answers it leaves unread and reads them down
// just before its head deadline gets every answer: trials on a loopback server with a 1 s head
// deadline, half reading at full speed, half 4 KiB every 20 ms, each starting to read at a moment
// spread over the last fifth of the deadline. Prints the trials whose connection was cut. Run by hand.

#include "frontend/BoundedHttpServer.h"
#include "kestrovanix/testsupport/RawConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kAnswerBytes = 16 * 1024;
// Past this much of its answers unread, the server takes no more of a connection's requests.
constexpr std::size_t kUnsentBound = 64 * 1024;
constexpr int kRequests = 20;
constexpr milliseconds kHeadDeadline = 1000ms;
constexpr int kTrialsPerStyle = 30;

struct Style {
    const char* name;
    milliseconds between;  // between reads of 4 KiB; zero: at full speed
    // From the hold's start: the earliest and the latest the client starts reading. A slow reader
    // starts earlier, as it takes about 80 ms to read the answers down to the bound.
    milliseconds firstPause;
    milliseconds lastPause;
};
constexpr Style kStyles[] = {{"full speed", 0ms, 780ms, 980ms}, {"4 KiB every 20 ms", 20ms, 700ms, 900ms}};

// What the route served: how many answers, and when it made the last.
struct Served {
    std::atomic<int> count{0};
    std::atomic<Clock::rep> last{0};
};

class NarrowClient : public KxTest::RawConnection {
public:
    // Each request in a segment of its own, as sent: the server holds none of them when it stops taking them.
    explicit NarrowClient(int port) : RawConnection(port, nullptr, 4096) {
        const int on = 1;
        ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    using RawConnection::fd;
};

struct Hold {
    Clock::time_point start;  // when the server made the last answer before it
    int answers = 0;          // the server made before it
};

// Once the server's answers stopped for 50 ms; nullopt when none came or all did.
std::optional<Hold> awaitHold(const Served& served, int before) {
    const auto end = Clock::now() + 5s;
    int seen = served.count;
    auto steadySince = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        const int now = served.count;
        if (now != seen) {
            seen = now;
            steadySince = Clock::now();
        } else if (now > before && now - before < kRequests && Clock::now() - steadySince >= 50ms) {
            return Hold{Clock::time_point(Clock::duration(served.last.load())), now - before};
        }
    }
    return std::nullopt;
}

struct Ending {
    int answers = 0;
    const char* how = "still open";
    // When the client had read the answers of the hold down to the bound, from its start.
    milliseconds readDown{-1};
};

// Reads until the server ends the connection, at most 30 s.
Ending readAll(int fd, milliseconds between, const Hold& hold) {
    std::string received;
    std::vector<char> buffer(between == 0ms ? 64 * 1024 : 4096);
    Ending ending;
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            ending.how = got < 0 && errno == ECONNRESET ? "reset" : "closed";
            break;
        }
        received.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t answerBytes = received.find("\r\n\r\n") + 4 + kAnswerBytes;
        if (ending.readDown < 0ms && received.size() + kUnsentBound >= answerBytes * hold.answers) {
            ending.readDown = std::chrono::duration_cast<milliseconds>(Clock::now() - hold.start);
        }
        std::this_thread::sleep_for(between);
    }
    ending.answers = static_cast<int>(KxTest::bodiesIn(received).size());
    return ending;
}

// The requests, each 10 ms after the last, no answer read: those sent once the server holds the
// connection back stay in its socket, where the server takes them from only as it resumes.
bool sendSpaced(NarrowClient& client) {
    for (int i = 1; i <= kRequests; ++i) {
        if (!client.send(i < kRequests ? "GET /large HTTP/1.1\r\n\r\n"
                                       : "GET /large HTTP/1.1\r\nConnection: close\r\n\r\n")) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One trial's ending; nullopt when it was not held back.
std::optional<Ending> trial(int port, const Served& served, const Style& style, milliseconds pause) {
    NarrowClient client(port);
    const int before = served.count;
    if (!client.connected() || !sendSpaced(client)) return std::nullopt;
    const std::optional<Hold> hold = awaitHold(served, before);
    if (!hold) return std::nullopt;
    std::this_thread::sleep_until(hold->start + pause);
    return readAll(client.fd(), style.between, *hold);
}

struct Tally {
    int cut = 0;
    int unheld = 0;
    milliseconds firstReadDown = 1h;
    milliseconds lastReadDown{0};
    std::string cuts;

    void add(const std::optional<Ending>& ending) {
        if (!ending) {
            ++unheld;
            return;
        }
        firstReadDown = std::min(firstReadDown, ending->readDown);
        lastReadDown = std::max(lastReadDown, ending->readDown);
        if (ending->answers == kRequests) return;
        ++cut;
        cuts += std::string(cuts.empty() ? " (" : "; ") + "read down at " + std::to_string(ending->readDown.count()) +
                " ms: " + ending->how + " after " + std::to_string(ending->answers);
    }
};

}  // namespace

int main() {
    BoundedHttpServer::Limits limits;
    limits.headDeadline = kHeadDeadline;
    BoundedHttpServer server(limits);
    Served served;
    server.get("/large", [&served](const httplib::Request&, httplib::Response& response) {
        ++served.count;
        served.last = Clock::now().time_since_epoch().count();
        response.set_content(std::string(kAnswerBytes, 'x'), "text/plain");
    });
    const int port = server.bindAndListen("127.0.0.1", 0);
    if (port <= 0) {
        std::perror("listen");
        return 1;
    }
    std::thread serving([&server] { server.serve(); });

    std::printf(
        "resume probe: head deadline %lld ms, %d x GET of %zu KiB pipelined 10 ms apart, receive buffer 4 KiB\n",
        static_cast<long long>(kHeadDeadline.count()), kRequests, kAnswerBytes / 1024);
    Tally tallies[std::size(kStyles)];
    // The styles alternate, so that a change in the machine's load falls on both.
    for (int k = 0; k < kTrialsPerStyle; ++k) {
        for (std::size_t s = 0; s < std::size(kStyles); ++s) {
            const Style& style = kStyles[s];
            tallies[s].add(trial(port, served, style,
                                 style.firstPause + (style.lastPause - style.firstPause) * k / (kTrialsPerStyle - 1)));
            std::this_thread::sleep_for(50ms);
        }
    }
    int total = 0;
    for (std::size_t s = 0; s < std::size(kStyles); ++s) {
        const Style& style = kStyles[s];
        const Tally& tally = tallies[s];
        total += tally.cut;
        std::printf(
            "  %s, reading from %lld to %lld ms after the hold, down to 64 KiB %lld to %lld ms after it: "
            "cut %d of %d, %d not held back%s%s\n",
            style.name, static_cast<long long>(style.firstPause.count()),
            static_cast<long long>(style.lastPause.count()), static_cast<long long>(tally.firstReadDown.count()),
            static_cast<long long>(tally.lastReadDown.count()), tally.cut, kTrialsPerStyle, tally.unheld,
            tally.cuts.c_str(), tally.cuts.empty() ? "" : ")");
    }
    std::printf("cut %d of %zu\n", total, std::size(kStyles) * kTrialsPerStyle);
    server.stop();
    serving.join();
}
