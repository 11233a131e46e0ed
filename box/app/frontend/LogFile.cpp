/*
 * Turns a log file into HTML paragraphs block by block. The size is taken once, at opening, so
 * lines appended later are not shown. A walk starts at 0 or at startOfLastLines and passes each
 * offset appendParagraphs returns back to it until that equals size(). Both methods go through
 * read, whose view points into the shared _block and holds only until the next read.
 */
#include "frontend/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

LogFile::LogFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        _failure = "Log file is not exists";
        return;
    }
    // A FIFO at the path must not hold the route until something writes to it.
    _fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (_fd.get() < 0 || ::fstat(_fd.get(), &status) != 0) {
        _failure = "Failed to open log file";
        return;
    }
    if (S_ISREG(status.st_mode)) _size = static_cast<std::uint64_t>(status.st_size);
}

std::string_view LogFile::read(std::uint64_t offset) const {
    // An offset at or past _size asks for 0 bytes; with _size 100000, offset 65536 asks for 34464.
    _block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, _size - std::min(offset, _size))));
    ssize_t got = 0;
    do {
        got = ::pread(_fd.get(), _block.data(), _block.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return std::string_view(_block).substr(0, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
}

std::uint64_t LogFile::startOfLastLines(std::size_t count) const {
    if (_size == 0 || count == 0) return _size;
    // The line feed that ends the file closes the last line and starts none.
    std::uint64_t end = _size;
    if (read(_size - 1) == "\n") --end;
    std::size_t found = 0;
    while (end > 0) {
        const std::uint64_t start = end - std::min<std::uint64_t>(blockSize, end);
        // The block at offset 0 can reach past end into bytes already searched; the cut keeps
        // their line feeds from being counted twice.
        const std::string_view block = read(start).substr(0, static_cast<std::size_t>(end - start));
        if (block.size() != end - start) return end;
        for (std::size_t i = block.size(); i-- > 0;) {
            // For "a\nb\n" and a count of 1, end is 3, the line feed at 1 is found and 2 is
            // returned.
            if (block[i] == '\n' && ++found == count) return start + i + 1;
        }
        end = start;
    }
    return 0;
}

std::uint64_t LogFile::appendParagraphs(std::uint64_t from, std::string& out) {
    const std::string_view bytes = from < _size ? read(from) : std::string_view();
    for (std::size_t position = 0; position < bytes.size();) {
        const std::size_t lineFeed = std::min(bytes.find('\n', position), bytes.size());
        if (!_inLine) out += "<p>";
        // Stays set between calls, so that a line split across blocks gets one paragraph.
        _inLine = true;
        out.append(bytes.substr(position, lineFeed - position));
        if (lineFeed == bytes.size()) break;
        out += "</p>\n";
        _inLine = false;
        position = lineFeed + 1;
    }
    // A read that fails ends the file there.
    const std::uint64_t next = bytes.empty() ? _size : from + bytes.size();
    if (next == _size && _inLine) {
        out += "</p>\n";
        _inLine = false;
    }
    return next;
}
