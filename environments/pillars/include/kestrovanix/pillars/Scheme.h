#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// How the markers of every pillar of a layout are spaced. A pillar's kind selects one list of
// proportions; consistent schemes hold numMarkers - 2 proportions per kind.
struct Scheme {
    std::size_t numMarkers = 0;  // bottom, one per proportion, top
    float pillarLength = 0.0f;   // bottom marker to top marker, metres
    std::string name;
    std::vector<std::vector<float>> proportions;  // per kind: heights above the bottom / pillarLength
    float defaultFovDeg = 360.0f;                 // carried, never used for matching
    float pillarsVerticalOffset = 0.0f;           // bottom marker above the base point, metres
    bool allowGarbagePillars = false;             // detected pillars may belong to no known pillar

    // The built-in scheme "Kestrovanix".
    static Scheme Kestrovanix();
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars
