/*
 * Runs the inherited scan over the text and, through block(), sorts what it reports into the core
 * numbers, the pre-release list or the build list.
 */
#include "updater/SemVerParser.h"

#include <algorithm>
#include <string>

namespace Kestrovanix {

std::optional<SemVer> SemVerParser::parse() {
    _version = SemVer();
    _coreNumbers = 0;
    // A late fault leaves _version partly filled; returning nothing keeps that from the caller.
    if (!scan(_text)) {
        return std::nullopt;
    }
    return _version;
}

void SemVerParser::block(BlockType type, std::size_t start, std::size_t length, bool isNumeric, unsigned int value) {
    if (type == BlockType::Core) {
        // Arrival order picks the field: 1.4.2 stores major 1, minor 4, patch 2.
        std::uint32_t* const core[] = {&_version.major, &_version.minor, &_version.patch};
        *core[std::min(_coreNumbers++, 2u)] = value;
        return;
    }
    std::vector<SemVer::Identifier>& identifiers = type == BlockType::PreRelease ? _version.preRelease : _version.build;
    if (isNumeric) {
        identifiers.emplace_back(std::uint32_t{value});
    } else {
        identifiers.emplace_back(std::string(_text.substr(start, length)));
    }
}

}  // namespace Kestrovanix
