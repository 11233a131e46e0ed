/*
 * Reads a whole regular file into a string, checking the type by path first and then on the open
 * descriptor. The size from fstat only sets the first buffer and allows an early refusal; the
 * bytes really read decide the result.
 */
#include "system/RegularFile.h"

#include "system/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void refuse(const std::string& reason) {
    throw Utils::FileReadError(reason);
}

// Call it directly after the failed call, before anything else can change errno.
[[noreturn]] void refuseWithErrno() {
    refuse(std::generic_category().message(errno));
}

}  // namespace

std::string Utils::readRegularFile(const std::filesystem::path& path, bool followLinks,
                                   std::optional<std::uintmax_t> maxSize) {
    struct stat found {};
    if ((followLinks ? ::stat(path.c_str(), &found) : ::lstat(path.c_str(), &found)) != 0) refuseWithErrno();
    if (!S_ISREG(found.st_mode)) refuse("not a regular file");
    // O_NONBLOCK keeps open from waiting for a writer if a FIFO has taken the file's place since
    // the check above.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) refuseWithErrno();
    if (!S_ISREG(opened.st_mode)) refuse("not a regular file");
    const std::string tooLarge = maxSize ? "larger than " + std::to_string(*maxSize) + " bytes" : std::string();
    if (maxSize && static_cast<std::uintmax_t>(opened.st_size) > *maxSize) refuse(tooLarge);
    // One byte past the limit tells a file that grew since.
    std::string bytes(maxSize ? *maxSize + 1 : static_cast<std::size_t>(opened.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        // With a limit of 10 the buffer holds 11 bytes, so a full one already proves the file too
        // large. Without a limit it doubles and reading goes on until read returns 0.
        if (filled == bytes.size()) {
            if (maxSize) break;
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuseWithErrno();
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (maxSize && filled > *maxSize) refuse(tooLarge);
    bytes.resize(filled);
    return bytes;
}
