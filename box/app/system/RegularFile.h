#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace Utils {

// Why a file was not read: the system's reason, "not a regular file" or "larger than N bytes".
class FileReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of the file at path when it is a regular one. Anything else (a FIFO, a device, a
// folder) is refused before it is opened, and again on the open file, so that nothing swapped in
// meanwhile is read or waited on. followLinks: a symbolic link at path is followed, else refused.
// Throws FileReadError.
std::string readRegularFile(const std::filesystem::path& path, bool followLinks,
                            std::optional<std::uintmax_t> maxSize = std::nullopt);

}  // namespace Utils
