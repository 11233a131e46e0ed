/*
 * Renames a host in hosts-file text, and reads or replaces whole files. The text is cut at line
 * feeds, each line is walked as alternating runs of blanks and fields, and the fields after the
 * first are offered for renaming. Everything else is copied through byte for byte. Renaming
 * touches no file, so reading and replacing are separate calls.
 */
#include "frontend/HostsFile.h"

#include "system/AtomicFileWrite.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The field renamed, or empty when it names another host.
std::string renamedField(std::string_view field, std::string_view oldName, std::string_view newName) {
    if (!field.starts_with(oldName)) return {};
    const std::string_view rest = field.substr(oldName.size());
    // The old name must end where the field ends or at a dot: with "old", "old.local" leaves
    // ".local" and is renamed, while "older" leaves "er" and is not.
    if (!rest.empty() && rest.front() != '.') return {};
    return std::string(newName) + std::string(rest);
}

std::string renameInLine(std::string_view line, std::string_view oldName, std::string_view newName) {
    // Without a '#', find gives npos, which min turns into the line's length.
    const std::size_t commentStart = std::min(line.find('#'), line.size());
    std::string result;
    std::size_t position = 0;
    bool addressSeen = false;
    while (position < commentStart) {
        const std::size_t start = position;
        if (isBlank(line[position])) {
            while (position < commentStart && isBlank(line[position])) ++position;
            result.append(line.substr(start, position - start));
            continue;
        }
        while (position < commentStart && !isBlank(line[position])) ++position;
        const std::string_view field = line.substr(start, position - start);
        // The first field is the address, copied even when it matches; an empty result keeps the
        // field as it was.
        const std::string renamed = addressSeen ? renamedField(field, oldName, newName) : std::string();
        result.append(renamed.empty() ? std::string(field) : renamed);
        addressSeen = true;
    }
    result.append(line.substr(commentStart));
    return result;
}

}  // namespace

namespace Utils {

std::string renameInHostsText(std::string_view text, std::string_view oldName, std::string_view newName) {
    std::string result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        result.append(renameInLine(line, oldName, newName));
        // A last line without line feed gets none added.
        if (end == std::string_view::npos) break;
        result.push_back('\n');
        text.remove_prefix(end + 1);
    }
    return result;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
    return bytes;
}

void replaceFileKeepingMode(const std::filesystem::path& path, std::string_view bytes) {
    // Links are resolved first, so that the mode and the write are those of the file they name;
    // canonical throws when the path does not exist.
    const std::filesystem::path target = std::filesystem::canonical(path);
    const std::filesystem::perms mode = std::filesystem::status(target).permissions();
    writeFileAtomically(target, bytes, mode);
}

}  // namespace Utils
