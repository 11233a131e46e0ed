#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Utils {

// The hosts-file text with oldName renamed to newName in every host-name field (the fields after
// the address, outside comments) that equals oldName or whose first label does (old.local becomes
// new.local). Names that merely contain oldName, addresses and comments stay as they are, and so
// does every blank between fields.
std::string renameInHostsText(std::string_view text, std::string_view oldName, std::string_view newName);

// The whole file; throws std::system_error naming the path when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

// Replaces the file's content atomically, keeping its mode; a symbolic link keeps pointing at the
// file it named. Throws std::system_error naming the failed step.
void replaceFileKeepingMode(const std::filesystem::path& path, std::string_view bytes);

}  // namespace Utils
