#pragma once

#include "system/Descriptor.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The log file as the web frontend shows it: one "<p>line</p>" and a line feed per line, the
// text unescaped; a last line without line feed counts, an empty file shows nothing. Read in
// blocks, so that a large log costs only a block.
class LogFile {
public:
    static constexpr std::size_t blockSize = 64 * 1024;

    // Opens the file without waiting on it. failure() is empty when it is open, else the text the
    // routes answer in its place.
    explicit LogFile(const std::filesystem::path& path);

    const std::string& failure() const { return _failure; }
    // The bytes there were when it was opened (0 for a file that is not a regular one).
    std::uint64_t size() const { return _size; }
    // Where the last `count` lines begin, read backwards from the end only as far as they reach.
    std::uint64_t startOfLastLines(std::size_t count) const;
    // Appends the paragraphs of the bytes from `from` to at most blockSize further; the offset
    // where the next block starts. At size() the last line is closed.
    std::uint64_t appendParagraphs(std::uint64_t from, std::string& out);

private:
    // The bytes at the offset, at most blockSize; empty at the end or on a read error.
    std::string_view read(std::uint64_t offset) const;

    Descriptor _fd;
    std::string _failure;
    std::uint64_t _size = 0;
    bool _inLine = false;  // a paragraph is open
    mutable std::string _block;
};
