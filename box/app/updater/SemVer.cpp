/*
 * Turns a SemVer into its JSON string and back: writing joins the three numbers and the marked
 * identifier lists, reading hands the string to SemVerParser and either takes its whole result or
 * throws.
 */
#include "updater/SemVer.h"

#include "updater/SemVerParser.h"

#include <stdexcept>

namespace Kestrovanix {

namespace {

std::string textOf(const SemVer::Identifier& identifier) {
    if (const std::string* text = std::get_if<std::string>(&identifier)) {
        return *text;
    }
    // Printed from the stored value, not from the digits originally read.
    return std::to_string(std::get<std::uint32_t>(identifier));
}

// sign and the identifiers joined by '.'; nothing when there are none.
void appendIdentifiers(std::string& text, char sign, const std::vector<SemVer::Identifier>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        // The sign comes once, before the first identifier: "rc" and 1 with '-' give "-rc.1".
        text += i == 0 ? sign : '.';
        text += textOf(identifiers[i]);
    }
}

}  // namespace

void to_json(nlohmann::json& j, const SemVer& version) {
    std::string text =
        std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    appendIdentifiers(text, '-', version.preRelease);
    appendIdentifiers(text, '+', version.build);
    j = text;
}

void from_json(const nlohmann::json& j, SemVer& version) {
    // SemVerParser keeps only a view, so the text needs a local that outlives the parse.
    const std::string text = j.get<std::string>();
    std::optional<SemVer> parsed = SemVerParser(text).parse();
    if (!parsed) {
        throw std::runtime_error("Failed to parse SemVer");
    }
    version = std::move(*parsed);
}

}  // namespace Kestrovanix
