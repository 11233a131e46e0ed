#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Kestrovanix {

// A semantic version major.minor.patch with optional pre-release ("-") and build ("+")
// identifiers. Its JSON form is the version text as one string.
struct SemVer {
    // Digits-only identifiers are numbers; the others keep their text.
    using Identifier = std::variant<std::string, std::uint32_t>;

    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::vector<Identifier> preRelease;
    std::vector<Identifier> build;

    bool operator==(const SemVer&) const = default;
};

void to_json(nlohmann::json& j, const SemVer& version);
// Throws std::runtime_error "Failed to parse SemVer", leaving version unchanged, for a text that is
// not a version; the JSON library's type error for a value that is not a string.
void from_json(const nlohmann::json& j, SemVer& version);

}  // namespace Kestrovanix
