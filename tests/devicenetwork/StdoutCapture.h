#pragma once
// Redirects standard output (file descriptor 1) into a temporary file until finish().

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class StdoutCapture {
public:
    StdoutCapture() : _file(std::tmpfile()) {
        if (_file == nullptr) throw std::runtime_error("tmpfile failed");
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        if (_saved < 0 || dup2(fileno(_file), STDOUT_FILENO) < 0) throw std::runtime_error("redirecting stdout failed");
    }
    ~StdoutCapture() {
        restore();
        std::fclose(_file);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What has been written so far, while the capture goes on. Read with pread, which leaves
    // alone the file offset that the writers share.
    std::string peek() const {
        std::fflush(stdout);
        std::string text;
        char buffer[4096];
        ssize_t length = 0;
        while ((length = pread(fileno(_file), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(length));
        }
        return text;
    }

    // Everything written to standard output since construction.
    std::string finish() {
        restore();
        std::string text;
        std::fseek(_file, 0, SEEK_SET);
        char buffer[4096];
        while (size_t length = std::fread(buffer, 1, sizeof(buffer), _file)) text.append(buffer, length);
        return text;
    }

private:
    void restore() {
        if (_saved < 0) return;
        std::fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
        _saved = -1;
    }

    std::FILE* _file;
    int _saved = -1;
};
