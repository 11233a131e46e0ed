#pragma once

#include <kestrovanix/math/vector.h>
#include <kestrovanix/patterns/ZylEnvironment.h>

#include <vector>

// An environment whose markers sit three to a bar, bars meeting at right angles.
class ZylEnvironmentWithCorners : public ZylEnvironment {
public:
    struct Bar {
        Point position;
        Point direction;
    };
    // Marker indices of a bar seen in an image: first, middle, last.
    using BarMarkers = KestrovanixMath::vector<int, 3>;

    // A bar past the list throws std::out_of_range.
    Point getBarPosition(unsigned long bar) const;
    Point getBarDirection(unsigned long bar) const;
    // Marker 0, 1 or 2 of a bar; any greater marker is (NaN, NaN), whatever the bar.
    Point getBarMarker(unsigned long bar, unsigned long marker) const;

    // Gives each bar a corner code 0-3 from the bars more than 45 degrees away from it:
    // bit 1 says on which side of the crossing the other bar lies, bit 0 the turn about up.
    // False when a bar got no code or two different ones; the codes set so far stay.
    // A marker index outside points throws std::out_of_range.
    static bool findCorners(const std::vector<BarMarkers>& bars, const std::vector<Vec3>& points, const Vec3& up,
                            std::vector<int>& corners);

protected:
    // markerOffsets: where markers 0, 1 and 2 lie along a bar, in units of its direction.
    ZylEnvironmentWithCorners(std::vector<Bar> bars, const Vec3& markerOffsets);

private:
    std::vector<Bar> _bars;
    Vec3 _markerOffsets;
};
