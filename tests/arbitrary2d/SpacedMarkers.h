#pragma once
// Random loose-marker layouts for the tests and benchmarks of the arbitrary-2D environment.

#include <kestrovanix/arbitrary2d/ILibrary.h>

#include <algorithm>
#include <random>
#include <vector>

namespace Arbitrary2DTest {

using Kestrovanix::Zyl::Environment::Arbitrary2D::vec2;

// count markers over a side × side square, at least 0.4 m apart.
inline std::vector<vec2> spacedMarkers(std::mt19937& rng, std::size_t count, float side) {
    std::uniform_real_distribution<float> coordinate(0.0f, side);
    std::vector<vec2> markers;
    while (markers.size() < count) {
        const vec2 p(coordinate(rng), coordinate(rng));
        if (std::all_of(markers.begin(), markers.end(),
                        [&](const vec2& m) { return KestrovanixMath::norm(m - p) > 0.4f; })) {
            markers.push_back(p);
        }
    }
    return markers;
}

}  // namespace Arbitrary2DTest
