/*
 * Runs shell commands, reads the host's name, and trims or tests short texts. The character tests
 * use explicit ASCII ranges, so the process locale does not affect them.
 */
#include "system/Utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace {

struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

bool isHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string Utils::exec(const char* command) {
    // unique_ptr skips its deleter for null, so pclose only gets a stream that popen opened.
    const std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "r"));
    if (!pipe) {
        throw std::runtime_error("popen() failed!");
    }
    std::string output;
    char chunk[128];
    // fgets takes at most 127 characters at a time; a longer line arrives in pieces that append
    // joins again.
    while (std::fgets(chunk, sizeof(chunk), pipe.get()) != nullptr) {
        output.append(chunk, std::strlen(chunk));
    }
    return output;
}

std::string Utils::hostName() {
    char name[64] = {};
    if (gethostname(name, sizeof name) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
    // A truncated name may lack its terminating zero, so the length is bounded by the buffer.
    return std::string(name, strnlen(name, sizeof name));
}

std::string& Utils::trimAll(std::string& text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

bool Utils::equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool Utils::isDecimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Utils::isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool Utils::isValidHostName(const std::string& name) {
    // The test for empty comes first: front() and back() need at least one character.
    return !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
           std::all_of(name.begin(), name.end(), isHostNameCharacter);
}
