#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads a request's head as its bytes arrive, before the HTTP library parses it, and refuses what
// the two could read apart: every line ends in "\r\n", field names are tokens, a length is digits,
// a value holds no control character but a tab, one Host. So the front knows where the head and the
// body end exactly as the library will. It also refuses what the library would take without a
// bound: a chunked or compressed body, several ranges.
class RequestHeadScanner {
public:
    static constexpr std::size_t maxFields = 100;
    static constexpr std::size_t maxBytes = 64 * 1024;

    enum class Verdict {
        Incomplete,
        Complete,
        TooLarge,             // more than maxFields fields or maxBytes bytes: 431
        Invalid,              // a line the library would read otherwise or not at all: 400
        LengthRequired,       // a Transfer-Encoding: 411
        UnsupportedEncoding,  // a Content-Encoding: 415
        SeveralRanges,        // 416
    };

    // received holds the bytes scanned by earlier calls unchanged at its front; each call goes on
    // from the last whole line it had read.
    Verdict scan(std::string_view received);
    // Ready for the next request's head on the same connection.
    void reset() { *this = RequestHeadScanner(); }

    // Of a complete head: its length, blank line included.
    std::size_t headLength() const { return _scanned; }
    // 0 without a Content-Length: the request has no body.
    std::uint64_t contentLength() const { return _contentLength.value_or(0); }
    const std::string& method() const { return _method; }
    // As the request line says it, e.g. "HTTP/1.1".
    const std::string& version() const { return _version; }
    // As the HTTP library routes it: before the query, percent-decoded.
    const std::string& path() const { return _path; }
    bool expectsContinue() const { return _expectsContinue; }
    // The head as the library is to read it: the Expect fields go, as the front answers them; the
    // Connection fields become one the library understands ("close" when any of their tokens says
    // so, else "Keep-Alive" when one asks for it), as it compares the whole value, case and all;
    // the Range field goes unless it is kept.
    std::string headForLibrary(std::string_view received, bool keepsRange = true) const;

private:
    Verdict requestLine(std::string_view line);
    Verdict field(std::string_view line, std::size_t start);
    void connectionTokens(std::string_view value);

    std::size_t _scanned = 0;  // bytes of whole lines read
    std::size_t _fields = 0;
    bool _complete = false;
    std::string _method;
    std::string _path;
    std::string _version;
    std::optional<std::uint64_t> _contentLength;
    bool _expectsContinue = false;
    std::size_t _hosts = 0;
    bool _closes = false;      // a Connection token "close"
    bool _keepsAlive = false;  // a Connection token "keep-alive"
    // The Expect, Connection and Range fields, which the library may not get as sent.
    struct Line {
        std::size_t start = 0;
        std::size_t length = 0;
        bool range = false;
    };
    std::vector<Line> _replacedLines;
};
