// Heads whose fields the HTTP library would read otherwise than a client means them: control
// characters in a value, a second Host, and Connection tokens that the library compares as one
// case-sensitive text.

#include "frontend/RequestHeadScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestHeadScanner, RefusesControlCharactersInValuesAndASecondHost) {
    using Verdict = RequestHeadScanner::Verdict;
    const struct {
        const char* name;
        std::string fields;
        Verdict verdict;
    } cases[] = {
        {"a vertical tab", "X-A: a\vb\r\n", Verdict::Invalid},
        {"a form feed", "X-A: a\fb\r\n", Verdict::Invalid},
        {"a DEL", "X-A: a\x7f\r\n", Verdict::Invalid},
        {"a control character ending the value", "X-A: a\x01\r\n", Verdict::Invalid},
        {"an escape in the Host", "Host: box\x1b\r\n", Verdict::Invalid},
        {"two Hosts", "Host: box\r\nhost: evil.example\r\n", Verdict::Invalid},
        {"the same Host twice", "Host: box\r\nHost: box\r\n", Verdict::Invalid},
        {"a tab inside a value", "X-A: a\tb\r\n", Verdict::Complete},
        {"bytes past ASCII", "X-A: caf\xc3\xa9\r\n", Verdict::Complete},
        {"one Host", "Host: box\r\n", Verdict::Complete},
        {"no Host", "X-A: 1\r\n", Verdict::Complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHeadScanner scanner;
        EXPECT_EQ(scanner.scan("GET / HTTP/1.1\r\n" + c.fields + "\r\n"), c.verdict);
    }
}

TEST(RequestHeadScanner, HandsTheLibraryOneConnectionFieldItReadsAsTheClientMeantIt) {
    const struct {
        const char* name;
        std::string version;
        std::string fields;
        std::string forLibrary;  // the fields the library gets
    } cases[] = {
        {"close in capitals", "HTTP/1.1", "Connection: CLOSE\r\n", "Connection: close\r\n"},
        {"close among tokens", "HTTP/1.1", "Connection: keep-alive,  Close \r\n", "Connection: close\r\n"},
        {"close in a second field", "HTTP/1.1", "Connection: Keep-Alive\r\nHost: box\r\nconnection: close\r\n",
         "Host: box\r\nConnection: close\r\n"},
        {"keep-alive in lower case", "HTTP/1.0", "Connection: keep-alive\r\n", "Connection: Keep-Alive\r\n"},
        {"keep-alive among other tokens", "HTTP/1.0", "Connection: Upgrade,KEEP-ALIVE\r\n",
         "Connection: Keep-Alive\r\n"},
        {"neither", "HTTP/1.0", "Connection: Upgrade, closed\r\nHost: box\r\n", "Host: box\r\n"},
        {"no Connection field", "HTTP/1.1", "Host: box\r\n", "Host: box\r\n"},
        // The front decides on the expectation; the version tells it whether the client may get 100.
        {"an expectation of HTTP/1.0", "HTTP/1.0", "Expect: 100-continue\r\nConnection: close\r\n",
         "Connection: close\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string start = "POST /a " + c.version + "\r\nContent-Length: 2\r\n";
        const std::string received = start + c.fields + "\r\n{}";
        RequestHeadScanner scanner;
        ASSERT_EQ(scanner.scan(received), RequestHeadScanner::Verdict::Complete);
        EXPECT_EQ(scanner.version(), c.version);
        EXPECT_EQ(scanner.headForLibrary(received), start + c.forLibrary + "\r\n");
    }
}

// An answer that cannot be cut to a range is asked of the library without one.
TEST(RequestHeadScanner, HandsTheLibraryTheRangeOnlyWhereItIsKept) {
    const std::string head = "GET /a HTTP/1.1\r\nrange: bytes=0-9\r\nHost: box\r\n\r\n";
    RequestHeadScanner scanner;
    ASSERT_EQ(scanner.scan(head), RequestHeadScanner::Verdict::Complete);
    EXPECT_EQ(scanner.headForLibrary(head), head);
    EXPECT_EQ(scanner.headForLibrary(head, false), "GET /a HTTP/1.1\r\nHost: box\r\n\r\n");
}

}  // namespace
