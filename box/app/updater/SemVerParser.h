#pragma once

#include "updater/AbstractSemVerParser.h"
#include "updater/SemVer.h"

#include <optional>
#include <string_view>

namespace Kestrovanix {

// Collects the identifiers of one version text into a SemVer.
class SemVerParser : AbstractSemVerParser {
public:
    explicit SemVerParser(std::string_view text) : _text(text) {}

    // Nothing when the text is not a version.
    std::optional<SemVer> parse();

private:
    void block(BlockType type, std::size_t start, std::size_t length, bool isNumeric, unsigned int value) override;

    std::string_view _text;
    SemVer _version;
    unsigned int _coreNumbers = 0;  // stored so far
};

}  // namespace Kestrovanix
