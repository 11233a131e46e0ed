/*
 * Supplies the built-in scheme, whose three pillar kinds share one length and differ only in the
 * height of the middle marker.
 */
#include <kestrovanix/pillars/Scheme.h>

#include <bit>
#include <cstdint>

namespace Kestrovanix::Zyl::Environment::Pillars {

Scheme Scheme::Kestrovanix() {
    Scheme scheme;
    // With 3 markers each kind needs 3 - 2 = 1 proportion; kind 1 has 0.5, and 0.5 * 1.3 m = 0.65
    // m.
    scheme.numMarkers = 3;
    scheme.pillarLength = std::bit_cast<float>(std::uint32_t{0x3FA66666});  // 1.3
    scheme.name = "Kestrovanix";
    // Middle markers 0.5, 0.65 and 0.8 m above the bottom one.
    scheme.proportions = {
        {std::bit_cast<float>(std::uint32_t{0x3EC4EA4B})}, {0.5f}, {std::bit_cast<float>(std::uint32_t{0x3F1D8ADB})}};
    scheme.defaultFovDeg = 360.0f;
    scheme.pillarsVerticalOffset = std::bit_cast<float>(std::uint32_t{0x3DE978D5});  // 0.114
    scheme.allowGarbagePillars = false;
    return scheme;
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars
