/*
 * Computes bar and marker positions from stored bars, and classifies observed bars by the corners
 * they form. findCorners turns each observed bar into a BarLine, then goes through the pairs,
 * skips those too close to parallel and derives a code for both bars from where the lines cross
 * and how they turn about up. A bar must get the same code from all its corners, and the call
 * succeeds only if every bar has one.
 */
#include <kestrovanix/patterns/ZylEnvironmentWithCorners.h>

#include <kestrovanix/patterns/CrossLines.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

using Vec3 = ZylEnvironment::Vec3;
using Vec3d = KestrovanixMath::vector<double, 3>;

// cos 45°: bars whose directions are closer than this are not a corner.
constexpr double cornerCosine = 0.7071067811865476;

struct BarLine {
    Vec3 first;
    Vec3 last;
    Vec3 direction;
    Vec3 middle;
};

BarLine barLine(const ZylEnvironmentWithCorners::BarMarkers& bar, const std::vector<Vec3>& points) {
    // A negative index converts to a huge one and fails the bounds check like any other.
    const Vec3& first = points.at(static_cast<std::size_t>(bar[0]));
    const Vec3& last = points.at(static_cast<std::size_t>(bar[2]));
    Vec3 d = last - first;
    // Coinciding ends give a NaN direction, which findCorners treats as forming no corner.
    return {first, last, d / KestrovanixMath::norm(d), (first + last) * 0.5f};
}

// Which side of the crossing x the bar with this line lies on.
bool beforeCrossing(const BarLine& line, const Vec3d& x) {
    return KestrovanixMath::dot(KestrovanixMath::vectorCast<double>(line.direction),
                                KestrovanixMath::vectorCast<double>(line.middle) - x) < 0.0;
}

bool contradicts(const std::vector<int>& corners, std::size_t bar, int code) {
    return corners[bar] != -1 && corners[bar] != code;
}

}  // namespace

ZylEnvironmentWithCorners::ZylEnvironmentWithCorners(std::vector<Bar> bars, const Vec3& markerOffsets)
    : _bars(std::move(bars)), _markerOffsets(markerOffsets) {}

ZylEnvironment::Point ZylEnvironmentWithCorners::getBarPosition(unsigned long bar) const {
    return _bars.at(bar).position;
}

ZylEnvironment::Point ZylEnvironmentWithCorners::getBarDirection(unsigned long bar) const {
    return _bars.at(bar).direction;
}

ZylEnvironment::Point ZylEnvironmentWithCorners::getBarMarker(unsigned long bar, unsigned long marker) const {
    if (marker > 2) {
        // Returned before the bar is looked up, so a bad bar index throws only for markers 0 to 2.
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan};
    }
    const Bar& b = _bars.at(bar);
    return b.position + b.direction * _markerOffsets[marker];
}

bool ZylEnvironmentWithCorners::findCorners(const std::vector<BarMarkers>& bars, const std::vector<Vec3>& points,
                                            const Vec3& up, std::vector<int>& corners) {
    corners.assign(bars.size(), -1);
    std::vector<BarLine> lines;
    lines.reserve(bars.size());
    for (const BarMarkers& bar : bars) lines.push_back(barLine(bar, points));

    for (std::size_t a = 0; a < lines.size(); ++a) {
        for (std::size_t b = a + 1; b < lines.size(); ++b) {
            const BarLine& la = lines[a];
            const BarLine& lb = lines[b];
            // Written as a negation so that NaN is skipped too; abs makes opposite directions
            // count as parallel.
            if (!(std::abs(KestrovanixMath::dot(la.direction, lb.direction)) < cornerCosine)) continue;
            Vec3d x = KestrovanixMath::crossLines(la.first, la.last, lb.first, lb.last);
            float turn = KestrovanixMath::dot(KestrovanixMath::cross(la.direction, lb.direction), up);
            // The 2 says that the other bar's middle lies before the crossing, the 1 which way the
            // pair turns, so it goes to one bar of the two. With up along z, la along x with
            // middle (2, 0, 0) and lb along y with middle (0, 2, 0), codeA is 1 and codeB 0.
            int codeA = (beforeCrossing(lb, x) ? 2 : 0) + (turn >= 0.0f ? 1 : 0);
            int codeB = (beforeCrossing(la, x) ? 2 : 0) + (turn < 0.0f ? 1 : 0);
            if (contradicts(corners, a, codeA) || contradicts(corners, b, codeB)) return false;
            corners[a] = codeA;
            corners[b] = codeB;
        }
    }
    for (int code : corners) {
        // One bar without a corner fails the whole call, and corners may then hold codes for the
        // others; an empty bar list returns true.
        if (code == -1) return false;
    }
    return true;
}
