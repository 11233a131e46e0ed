#pragma once

#include <cstdint>
#include <vector>

#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Fixed set of 2-D points bucketed into a uniform grid over their bounding box, so
// that a circle query touches only the cells under the circle's square. Cell
// (ix, iy) is number ix * cellCountY + iy; each cell chains its points in index
// order. Built once, never changed; owns copies of everything.
template <typename T>
class Grid2DSearch {
public:
    using Point = vector<T, 2>;

    // Throws std::invalid_argument "Invalid argument: averagePointsPerCell" unless
    // averagePointsPerCell > 0.
    Grid2DSearch(const std::vector<Point>& points, T averagePointsPerCell);

    // Indices of the points within radius of center (the circle included), by cell
    // column, then row, then index.
    std::vector<std::int32_t> getPointsInCircle(const Point& center, T radius) const;

    std::int32_t cellCountX() const { return _cellCountX; }
    std::int32_t cellCountY() const { return _cellCountY; }
    const Point& min() const { return _min; }
    const Point& cellSize() const { return _cellSize; }

private:
    std::int32_t cellIndexX(T x) const;
    std::int32_t cellIndexY(T y) const;
    std::size_t cellNumber(std::int32_t ix, std::int32_t iy) const;

    std::int32_t _cellCountX = 1;
    std::int32_t _cellCountY = 1;
    Point _min;
    Point _cellSize;
    std::vector<Point> _points;
    std::vector<std::int32_t> _nextPointInCell;
    std::vector<std::int32_t> _firstPointInCell;
};

extern template class Grid2DSearch<float>;

}  // namespace KestrovanixMath
