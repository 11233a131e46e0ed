#include "system/Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

bool isHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string Utils::exec(const char* command) {
    const std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "r"));
    if (!pipe) {
        throw std::runtime_error("popen() failed!");
    }
    std::string output;
    char chunk[128];
    while (std::fgets(chunk, sizeof(chunk), pipe.get()) != nullptr) {
        output.append(chunk, std::strlen(chunk));
    }
    return output;
}

std::string& Utils::trimAll(std::string& text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

bool Utils::isValidHostName(const std::string& name) {
    return !name.empty() && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
           std::all_of(name.begin(), name.end(), isHostNameCharacter);
}
