#include "frontend/RequestHeadScanner.h"

#include "system/Utils.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// A longer length would not fit 64 bits; none comes near it.
constexpr std::size_t kMaxLengthDigits = 19;

std::string_view trimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool hasControlCharacterButTab(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c != '\t' && (static_cast<unsigned char>(c) < 0x20 || c == '\x7f'); });
}

}  // namespace

RequestHeadScanner::Verdict RequestHeadScanner::scan(std::string_view received) {
    if (_complete) return Verdict::Complete;
    while (true) {
        const std::size_t end = received.find('\n', _scanned);
        if (end == std::string_view::npos) {
            return received.size() > maxBytes ? Verdict::TooLarge : Verdict::Incomplete;
        }
        const std::size_t start = _scanned;
        const std::string_view line = received.substr(start, end + 1 - start);
        _scanned = end + 1;
        if (_scanned > maxBytes) return Verdict::TooLarge;
        // The library would skip a line without its carriage return, and cut a path at a NUL.
        if (!line.ends_with(kLineEnd) || line.find('\0') != std::string_view::npos) return Verdict::Invalid;
        const std::string_view text = line.substr(0, line.size() - kLineEnd.size());
        if (text.find('\r') != std::string_view::npos) return Verdict::Invalid;
        if (start == 0) {
            if (const Verdict verdict = requestLine(text); verdict != Verdict::Incomplete) return verdict;
            continue;
        }
        if (text.empty()) {
            _complete = true;
            return Verdict::Complete;
        }
        if (const Verdict verdict = field(text, start); verdict != Verdict::Incomplete) return verdict;
    }
}

// Method, target and version, one blank apart, so that the library splits them alike. The target
// must be a path: the library would route "?/x" as /x.
RequestHeadScanner::Verdict RequestHeadScanner::requestLine(std::string_view line) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
        hasControlCharacter(line)) {
        return Verdict::Invalid;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (!isToken(method) || !target.starts_with('/') || second + 1 == line.size()) return Verdict::Invalid;
    _method = method;
    _version = line.substr(second + 1);
    const std::string path(target.substr(0, target.find_first_of("?#")));
    _path = httplib::detail::decode_url(path, false);
    return Verdict::Incomplete;
}

RequestHeadScanner::Verdict RequestHeadScanner::field(std::string_view line, std::size_t start) {
    if (++_fields > maxFields) return Verdict::TooLarge;
    const std::size_t colon = line.find(':');
    // The library would read a blank before the colon into the name, and skip a line without one.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return Verdict::Invalid;
    const std::string_view name = line.substr(0, colon);
    // Whatever reads the value after the library (a route, the log, a proxy) may end it there.
    if (hasControlCharacterButTab(line.substr(colon + 1))) return Verdict::Invalid;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (Utils::equalsIgnoringCase(name, "Transfer-Encoding")) return Verdict::LengthRequired;
    if (Utils::equalsIgnoringCase(name, "Content-Encoding")) return Verdict::UnsupportedEncoding;
    if (Utils::equalsIgnoringCase(name, "Content-Length")) {
        // The library decodes "%35" to 5 and skips an empty value; it would take the first of two
        // lengths and leave the rest of the body to be read as the next request.
        std::uint64_t length = 0;
        if (!Utils::isDecimal(value) || value.size() > kMaxLengthDigits) return Verdict::Invalid;
        std::from_chars(value.data(), value.data() + value.size(), length);
        if (_contentLength && *_contentLength != length) return Verdict::Invalid;
        _contentLength = length;
    } else if (Utils::equalsIgnoringCase(name, "Range")) {
        // One part each: the library builds every part in memory.
        if (httplib::detail::decode_url(std::string(value), false).find(',') != std::string::npos) {
            return Verdict::SeveralRanges;
        }
        _replacedLines.push_back({start, line.size() + kLineEnd.size(), true});
    } else if (Utils::equalsIgnoringCase(name, "Expect")) {
        _replacedLines.push_back({start, line.size() + kLineEnd.size()});
        _expectsContinue = _expectsContinue || Utils::equalsIgnoringCase(value, "100-continue");
    } else if (Utils::equalsIgnoringCase(name, "Connection")) {
        _replacedLines.push_back({start, line.size() + kLineEnd.size()});
        connectionTokens(value);
    } else if (Utils::equalsIgnoringCase(name, "Host") && ++_hosts > 1) {
        // The name checks and the library could each take another.
        return Verdict::Invalid;
    }
    return Verdict::Incomplete;
}

void RequestHeadScanner::connectionTokens(std::string_view value) {
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view token = trimBlanks(value.substr(0, comma));
        _closes = _closes || Utils::equalsIgnoringCase(token, "close");
        _keepsAlive = _keepsAlive || Utils::equalsIgnoringCase(token, "keep-alive");
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

std::string RequestHeadScanner::headForLibrary(std::string_view received, bool keepsRange) const {
    constexpr std::string_view closes = "Connection: close\r\n";
    constexpr std::string_view keepsAlive = "Connection: Keep-Alive\r\n";
    const std::size_t fieldsEnd = _scanned - kLineEnd.size();
    std::string head;
    head.reserve(_scanned + keepsAlive.size());
    std::size_t from = 0;
    for (const auto& [start, length, range] : _replacedLines) {
        if (range && keepsRange) continue;
        head.append(received.substr(from, start - from));
        from = start + length;
    }
    head.append(received.substr(from, fieldsEnd - from));
    if (_closes) {
        head.append(closes);
    } else if (_keepsAlive) {
        head.append(keepsAlive);
    }
    head.append(kLineEnd);
    return head;
}
