#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads a request's head as its bytes arrive, before the HTTP library parses it: where it ends,
// whether it keeps within the limits, and what the server must know of the body that follows.
// Lines end at a line feed and the head at the first line that is only "\r\n", as the HTTP library
// reads them.
class RequestHeadScanner {
public:
    static constexpr std::size_t maxFields = 100;
    static constexpr std::size_t maxBytes = 64 * 1024;

    enum class Verdict {
        Incomplete,
        Complete,
        TooLarge,  // more than maxFields fields or maxBytes bytes: 431
        Invalid,   // a NUL byte, or Content-Length fields that disagree: 400
    };

    // received holds the bytes scanned by earlier calls unchanged at its front; each call goes on
    // from the last whole line it had read.
    Verdict scan(std::string_view received);
    // Ready for the next request's head on the same connection.
    void reset() { *this = RequestHeadScanner(); }

    // Of a complete head: its length, blank line included.
    std::size_t headLength() const { return _scanned; }
    // Neither Content-Length nor Transfer-Encoding: the request has no body.
    bool bodyLengthMissing() const { return !_contentLength && !_transferEncoding; }
    bool hasTransferEncoding() const { return _transferEncoding; }
    std::uint64_t contentLength() const;

private:
    Verdict field(std::string_view line);

    std::size_t _scanned = 0;  // bytes of whole lines read
    std::size_t _fields = 0;
    bool _requestLineRead = false;
    bool _complete = false;
    std::optional<std::string> _contentLength;
    bool _transferEncoding = false;
};
