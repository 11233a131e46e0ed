#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Replaces target with bytes so that a crash or a failed write leaves either the old file or the
// new one, never a part: the bytes go to a temporary file beside it, which is synced and renamed
// over target, then the folder is synced. Throws std::system_error naming the failed step and path
// when a step before the rename fails (the folder missing, a full disk, an I/O error); target is
// then untouched and the temporary file removed.
// The new file gets mode when given (a file replaced in place keeps its own), else 0644 less the umask.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<std::filesystem::perms> mode = std::nullopt);
