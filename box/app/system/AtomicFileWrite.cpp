#include "system/AtomicFileWrite.h"

#include "system/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void fail(const char* step, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(step) + " " + path.string());
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void writeSynced(const std::filesystem::path& path, std::string_view bytes,
                 std::optional<std::filesystem::perms> mode) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("open", path);
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) fail("fchmod", path);
    writeAll(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) fail("fsync", path);
    if (::close(fd.release()) != 0) fail("close", path);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<std::filesystem::perms> mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) fail("open", folder);
    // Callers serialise their writes to one target, so a fixed name is enough; a leftover from a
    // crash is simply truncated.
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    try {
        writeSynced(temporary, bytes, mode);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename", temporary);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The new file is in place from here on; a failed folder sync only leaves the rename less
    // durable across a power cut, and reporting a failure would contradict the file.
    ::fsync(folderFd.get());
}
