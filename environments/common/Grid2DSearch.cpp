/*
 * Sorts points into a uniform grid so that a circle search tests only points in nearby cells. The
 * constructor sizes the cells from the bounding box and links the points of each cell into a chain
 * of indices; getPointsInCircle walks the chains of the cells its bounding square touches. Both
 * find cells through cellIndexX, cellIndexY and cellNumber, so a point is looked up where it was
 * stored.
 */
#include <kestrovanix/envmath/Grid2DSearch.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace KestrovanixMath {

namespace {

// floor(v) as a 32-bit integer, saturating at both ends; NaN gives 0. A plain cast
// of an out-of-range float is undefined.
template <typename T>
std::int32_t saturatingFloor(T v) {
    using Limits = std::numeric_limits<std::int32_t>;
    if (std::isnan(v)) return 0;
    const T f = std::floor(v);
    if (f <= static_cast<T>(Limits::min())) return Limits::min();
    // As a float, 2147483647 rounds up to 2147483648, which the cast could not hold; >= stops that
    // value as well.
    if (f >= static_cast<T>(Limits::max())) return Limits::max();
    return static_cast<std::int32_t>(f);
}

// count must be at least 1. A point on the far edge falls into the last cell: with 4 cells of size
// 1 starting at 0, x = 4 gives index 4, clamped to 3.
std::int32_t clampIndex(std::int32_t i, std::int32_t count) {
    return i < 0 ? 0 : (i >= count ? count - 1 : i);
}

// round() with halves away from zero, saturated, and at least one cell.
template <typename T>
std::int32_t cellCount(T v) {
    const std::int32_t n = saturatingFloor(std::round(v));
    return n < 1 ? 1 : n;
}

}  // namespace

template <typename T>
Grid2DSearch<T>::Grid2DSearch(const std::vector<Point>& points, T averagePointsPerCell) : _points(points) {
    // Written as a negation so that NaN is refused too.
    if (!(averagePointsPerCell > T(0))) throw std::invalid_argument("Invalid argument: averagePointsPerCell");
    const T b = static_cast<T>(points.size()) / averagePointsPerCell;

    if (!points.empty()) {
        T minX = points[0][0], maxX = minX, minY = points[0][1], maxY = minY;
        for (const Point& p : points) {
            if (p[0] < minX) minX = p[0];
            if (p[0] > maxX) maxX = p[0];
            if (p[1] < minY) minY = p[1];
            if (p[1] > maxY) maxY = p[1];
        }
        const T w = maxX - minX;
        const T h = maxY - minY;
        _min = {minX, minY};
        const T tiny = T(1e-4f);
        if (std::abs(w) <= tiny && std::abs(h) <= tiny) {
            _cellSize = {w, h};
        } else if (w < h / b) {
            // The box is narrower than one cell: 0.1 by 10 with b = 20 gives one column of 20
            // rows, each 0.5 high. A zero width thus stays out of the divisions by w below.
            _cellCountY = cellCount(b);
            _cellSize = {w, h / static_cast<T>(_cellCountY)};
        } else if (h < w / b) {
            _cellCountX = cellCount(b);
            _cellSize = {w / static_cast<T>(_cellCountX), h};
        } else {
            // Nearly square cells, about b in all: a 4 by 1 box with b = 100 gives 20 by 5 cells
            // of side 0.2.
            _cellCountX = cellCount(std::sqrt(w * b / h));
            _cellCountY = cellCount(std::sqrt(h * b / w));
            _cellSize = {w / static_cast<T>(_cellCountX), h / static_cast<T>(_cellCountY)};
        }
    }

    const std::size_t cells = static_cast<std::size_t>(_cellCountX) * static_cast<std::size_t>(_cellCountY);
    // -1 ends a chain. Points 2, 5 and 7 in one cell are stored as first = 2, next[2] = 5, next[5]
    // = 7, next[7] = -1.
    _firstPointInCell.assign(cells, -1);
    _nextPointInCell.assign(_points.size(), -1);
    // Last point of each chain, so that appending keeps chains in index order.
    std::vector<std::int32_t> lastPointInCell(cells, -1);
    for (std::size_t i = 0; i < _points.size(); ++i) {
        const std::size_t cell = cellNumber(cellIndexX(_points[i][0]), cellIndexY(_points[i][1]));
        const auto index = static_cast<std::int32_t>(i);
        if (lastPointInCell[cell] < 0) {
            _firstPointInCell[cell] = index;
        } else {
            _nextPointInCell[static_cast<std::size_t>(lastPointInCell[cell])] = index;
        }
        lastPointInCell[cell] = index;
    }
}

template <typename T>
std::int32_t Grid2DSearch<T>::cellIndexX(T x) const {
    // When all points share one x the cell width is 0 and the quotient NaN or infinite; saturating
    // and clamping still yield a valid column.
    return clampIndex(saturatingFloor((x - _min[0]) / _cellSize[0]), _cellCountX);
}

template <typename T>
std::int32_t Grid2DSearch<T>::cellIndexY(T y) const {
    return clampIndex(saturatingFloor((y - _min[1]) / _cellSize[1]), _cellCountY);
}

template <typename T>
std::size_t Grid2DSearch<T>::cellNumber(std::int32_t ix, std::int32_t iy) const {
    return static_cast<std::size_t>(ix) * static_cast<std::size_t>(_cellCountY) + static_cast<std::size_t>(iy);
}

// Indices come cell by cell, not by distance, and a point exactly at the radius counts. A circle
// outside the box is clamped to border cells, where the distance test drops points out of reach.
template <typename T>
std::vector<std::int32_t> Grid2DSearch<T>::getPointsInCircle(const Point& center, T radius) const {
    const std::int32_t ix0 = cellIndexX(center[0] - radius);
    const std::int32_t ix1 = cellIndexX(radius + center[0]);
    const std::int32_t iy0 = cellIndexY(center[1] - radius);
    const std::int32_t iy1 = cellIndexY(radius + center[1]);
    const T radius2 = radius * radius;

    std::vector<std::int32_t> found;
    for (std::int32_t ix = ix0; ix <= ix1; ++ix) {
        for (std::int32_t iy = iy0; iy <= iy1; ++iy) {
            for (std::int32_t i = _firstPointInCell[cellNumber(ix, iy)]; i >= 0;
                 i = _nextPointInCell[static_cast<std::size_t>(i)]) {
                const Point& p = _points[static_cast<std::size_t>(i)];
                const T dx = p[0] - center[0];
                const T dy = p[1] - center[1];
                if (dx * dx + dy * dy <= radius2) found.push_back(i);
            }
        }
    }
    return found;
}

template class Grid2DSearch<float>;

}  // namespace KestrovanixMath
