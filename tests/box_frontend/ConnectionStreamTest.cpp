// An answer as the HTTP library writes it through the connection's stream: the head held until the
// body's first bytes, then all of it whole, also through a send buffer far smaller than the body.

#include "frontend/ConnectionStream.h"
#include "frontend/ReadingSign.h"
#include "frontend/UnsentBytes.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/LoopbackPair.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Owns both ends of a connected pair of local sockets and closes them when it goes out of scope.
// Until then neither end sees the other close, so a test that wants the reader to reach the end
// has to shut the writer down itself.
class SocketPair {
public:
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fds); }
    ~SocketPair() {
        for (const int fd : _fds) ::close(fd);
    }
    int writer() const { return _fds[0]; }
    int reader() const { return _fds[1]; }

private:
    int _fds[2] = {-1, -1};
};

// Blocks until the peer shuts down its sending side (recv gives 0) or recv fails (-1), and returns
// what came before that. Called while nobody will shut the writer, it does not return.
std::string readToEnd(int fd) {
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
    return received;
}

TEST(ConnectionStream, HoldsTheHeadUntilTheBodyAndWritesEveryByteInOrder) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    std::string large;
    // Running numbers, "0,1,2,...", rather than one repeated letter: a piece lost, doubled or out
    // of place changes the text and so fails the comparison.
    for (std::size_t i = 0; large.size() < 1024 * 1024; ++i) large += std::to_string(i) + ",";
    const struct {
        const char* name;
        std::vector<std::string> bodyWrites;
    } cases[] = {
        {"a head alone, sent at the end", {}},
        {"a large body", {large}},
        {"chunks of a streamed answer", {"5\r\nfirst\r\n", large.substr(0, 70001), "0\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        const int small = 4096;
        // Far below the 1 MiB body, so a single send cannot take it all and the stream has to go
        // on after partial writes.
        ASSERT_EQ(::setsockopt(sockets.writer(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        std::string received;
        // Declared outside the block, since it must outlive the stream: it reads on until the
        // writer is shut down after finish().
        std::thread reader;
        {
            ConnectionStream stream(sockets.writer(), "", {5s});
            ASSERT_EQ(stream.write(head.data(), head.size()), static_cast<ssize_t>(head.size()));
            char byte = 0;
            // The write above reported the whole head as written, yet nothing has arrived: the
            // stream still holds it. Without MSG_DONTWAIT this recv would block, as no body
            // follows until it returns.
            EXPECT_EQ(::recv(sockets.reader(), &byte, 1, MSG_DONTWAIT), -1);
            EXPECT_EQ(errno, EAGAIN);
            // Has to run before the body is written; with so small a send buffer the writes need
            // somebody making room.
            reader = std::thread([&] { received = readToEnd(sockets.reader()); });
            for (const std::string& body : c.bodyWrites) {
                EXPECT_EQ(stream.write(body.data(), body.size()), static_cast<ssize_t>(body.size()));
            }
            // In the case without body writes this is what sends the held head.
            EXPECT_TRUE(stream.finish());
        }
        ::shutdown(sockets.writer(), SHUT_WR);
        // The thread fills received, so it may be compared only after the join.
        reader.join();
        std::string expected = head;
        for (const std::string& body : c.bodyWrites) expected += body;
        EXPECT_EQ(received, expected);
    }
}

// The head's write succeeds although the peer is gone, because it is only held; the failure shows
// at the first body bytes, which make the stream send.
TEST(ConnectionStream, AWriteToAClosedConnectionFails) {
    SocketPair sockets;
    ::shutdown(sockets.reader(), SHUT_RDWR);
    ConnectionStream stream(sockets.writer(), "", {5s});
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(stream.write(head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(stream.write("body", 4), -1);
}

// A download's worker looks for its client's takes and reading every 250 ms: a client that reads
// through a small window is seen reading again and its last read published, so that its address is
// one seen reading; one that reads nothing is never seen reading.
TEST(ConnectionStream, ADownloadsWorkerSeesItsClientReadingOnlyWhenItReads) {
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a client that reads" : "a client that reads nothing");
        const KxTest::LoopbackPair pair;
        ASSERT_TRUE(pair.connected());
        // Its writes wait for the client, looking.
        const int small = 4096;
        ASSERT_EQ(::setsockopt(pair.server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        const auto begun = ConnectionStream::Clock::now();
        // Both times start at begun, so a later value can only come from the stream's worker.
        std::atomic<ConnectionStream::Clock::time_point> lastTake{begun};
        std::atomic<ConnectionStream::Clock::time_point> lastRead{begun};
        ReadingSign reading;
        reading.restart(UnsentBytes::look(pair.server()));
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
        const std::string body(256 * 1024, 'x');
        ConnectionStream stream(pair.server(), "", {.lastTake = &lastTake, .reading = &reading, .lastRead = &lastRead});
        std::thread writer([&] {
            stream.write(head.data(), head.size());
            stream.write(body.data(), body.size());
            stream.finish();
        });
        if (reads) {
            std::size_t received = 0;
            char buffer[4096];
            // Counts bytes instead of waiting for the end, as the server's side is not shut down
            // here. 262163 bytes at 4096 a read take at least 65 reads with 10 ms after each, some
            // 650 ms: long enough for the looks at 250 and 500 ms, hence the count of 2 below.
            while (received < head.size() + body.size()) {
                const ssize_t got = ::recv(pair.client(), buffer, sizeof buffer, 0);
                if (got <= 0) break;
                received += static_cast<std::size_t>(got);
                std::this_thread::sleep_for(10ms);
            }
            writer.join();
            EXPECT_GE(reading.count(), 2u);
            EXPECT_GT(lastRead.load(), begun);
        } else {
            // Once its window stands shut, a few looks see nothing more.
            EXPECT_TRUE(KxTest::eventually([&] {
                // Until the window is shut, the client's kernel still takes in bytes although the
                // client itself reads nothing.
                const UnsentBytes::Look look = UnsentBytes::look(pair.server());
                return look.window == 0 && look.unsent > 0;
            }));
            // Spans about four looks of 250 ms.
            std::this_thread::sleep_for(1s);
            ::shutdown(pair.server(), SHUT_RDWR);
            // The shutdown above fails the write the worker is waiting in, so the join returns;
            // the results are read only after it.
            writer.join();
            EXPECT_EQ(reading.count(), 0u);
            EXPECT_EQ(lastRead.load(), begun);
        }
    }
}

}  // namespace
