#include "frontend/RequestHeadScanner.h"

#include "system/Utils.h"

#include <charconv>

namespace {

std::string_view trimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

RequestHeadScanner::Verdict RequestHeadScanner::scan(std::string_view received) {
    if (_complete) return Verdict::Complete;
    while (true) {
        const std::size_t end = received.find('\n', _scanned);
        if (end == std::string_view::npos) {
            return received.size() > maxBytes ? Verdict::TooLarge : Verdict::Incomplete;
        }
        const std::string_view line = received.substr(_scanned, end + 1 - _scanned);
        _scanned = end + 1;
        if (_scanned > maxBytes) return Verdict::TooLarge;
        if (line.find('\0') != std::string_view::npos) return Verdict::Invalid;
        if (!_requestLineRead) {
            _requestLineRead = true;
            continue;
        }
        if (line == "\r\n") {
            _complete = true;
            return Verdict::Complete;
        }
        if (const Verdict verdict = field(line); verdict != Verdict::Incomplete) return verdict;
    }
}

RequestHeadScanner::Verdict RequestHeadScanner::field(std::string_view line) {
    if (++_fields > maxFields) return Verdict::TooLarge;
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Verdict::Incomplete;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (Utils::equalsIgnoringCase(name, "Transfer-Encoding")) {
        _transferEncoding = true;
    } else if (Utils::equalsIgnoringCase(name, "Content-Length")) {
        // The HTTP library would take the first and leave the rest of the body to be read as the
        // next request.
        if (_contentLength && *_contentLength != value) return Verdict::Invalid;
        _contentLength = std::string(value);
    }
    return Verdict::Incomplete;
}

std::uint64_t RequestHeadScanner::contentLength() const {
    std::uint64_t length = 0;
    if (_contentLength)
        std::from_chars(_contentLength->data(), _contentLength->data() + _contentLength->size(), length);
    return length;
}
