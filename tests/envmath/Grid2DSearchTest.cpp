/*
 * Checks a 2D point grid whose circle query returns the indices of the points inside, against
 * hand-worked cases and against a plain scan over the same points. The expected lists are built in
 * ascending index order, while the grid answers cell by cell, so sorted() brings the two together
 * where order is not under test. Points exactly on the circle count as inside, and a query holding
 * NaN finds nothing.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <kestrovanix/envmath/Grid2DSearch.h>

namespace KestrovanixMath {
namespace {

using Grid = Grid2DSearch<float>;
using v2 = vector<float, 2>;
using Indices = std::vector<std::int32_t>;

Indices bruteForce(const std::vector<v2>& points, v2 center, float radius) {
    Indices found;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float dx = points[i][0] - center[0];
        const float dy = points[i][1] - center[1];
        // Comparing squares avoids rounding a root, and <= keeps points exactly on the circle. A
        // NaN in the centre or radius makes the comparison false, so nothing is found.
        if (dx * dx + dy * dy <= radius * radius) found.push_back(static_cast<std::int32_t>(i));
    }
    return found;
}

// Works on its own copy, so the random test can still look at the grid's own order in found
// afterwards.
Indices sorted(Indices v) {
    std::sort(v.begin(), v.end());
    return v;
}

Indices all(std::size_t n) {
    Indices v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(i);
    return v;
}

TEST(Grid2DSearch, RefusesNonPositiveAveragePointsPerCell) {
    // NaN compares false with everything, so a plain "<= 0" check would let it through; it has to
    // be refused like zero and negative values.
    for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(KxTest::thrownText<std::invalid_argument>([&] {
                      Grid({v2{0, 0}}, bad);
                  }),
                  "Invalid argument: averagePointsPerCell")
            << bad;
    }
}

TEST(Grid2DSearch, EmptyListHasOneCellAndFindsNothing) {
    const Grid grid({}, 1.0f);
    EXPECT_EQ(grid.cellCountX(), 1);
    EXPECT_EQ(grid.cellCountY(), 1);
    EXPECT_EQ(grid.min(), (v2{0, 0}));
    EXPECT_EQ(grid.cellSize(), (v2{0, 0}));
    // An empty result is required even though the square of this radius overflows float to
    // infinity.
    EXPECT_TRUE(grid.getPointsInCircle({0, 0}, 1e30f).empty());
}

// Both extents are about 9e-5, so four points share one cell although one point per cell is asked
// for. Within a cell the indices ascend, which is why the result is compared without sorting.
TEST(Grid2DSearch, TinyBoxIsOneCellInIndexOrder) {
    const std::vector<v2> points{{5.00005f, 1.0f}, {5.0f, 1.00009f}, {5.00009f, 1.00002f}, {5.0f, 1.0f}};
    const Grid grid(points, 1.0f);
    EXPECT_EQ(grid.cellCountX(), 1);
    EXPECT_EQ(grid.cellCountY(), 1);
    EXPECT_EQ(grid.getPointsInCircle({0, 0}, 100.0f), all(4));
}

TEST(Grid2DSearch, CellCountsFollowTheBox) {
    struct Case {
        std::vector<v2> points;
        float averagePointsPerCell;
        std::int32_t x, y;
    };
    const std::vector<v2> spread{{0, 0},    {4, 1},       {0.5f, 0.3f}, {1, 0.9f},    {1.5f, 0.2f},
                                 {2, 0.7f}, {2.5f, 0.1f}, {3, 0.5f},    {3.5f, 0.8f}, {1.2f, 0.4f}};  // 4 x 1 box
    // These points have no extent in x, and those of the next list none in y, so the box has zero
    // area and the cells must be shared out along the other axis alone.
    const std::vector<v2> vertical{{2, 0}, {2, 1}, {2, 3}, {2, 7}, {2, 8}};
    const std::vector<v2> horizontal{{0, 5}, {1, 5}, {3, 5}};
    const Case cases[] = {
        {spread, 1.0f, 6, 2},     {vertical, 1.0f, 1, 5},
        {horizontal, 1.0f, 3, 1}, {horizontal, 10.0f, 1, 1},  // round(0.3) is 0: still one cell per axis
        {vertical, 100.0f, 1, 1},
    };
    for (const Case& c : cases) {
        const Grid grid(c.points, c.averagePointsPerCell);
        EXPECT_EQ(grid.cellCountX(), c.x);
        EXPECT_EQ(grid.cellCountY(), c.y);
        // An infinite radius must reach each point, so a point lost while filling the cells shows
        // up as a smaller size.
        EXPECT_EQ(grid.getPointsInCircle({0, 0}, std::numeric_limits<float>::infinity()).size(), c.points.size());
    }
}

TEST(Grid2DSearch, CircleBoundaryIsIncluded) {
    // The last point lies one float step beyond 3. Its squared distance still rounds to more than
    // 9 from the origin, and to more than 25 from (0, 4), so both circles must leave it out while
    // keeping (3, 0).
    const std::vector<v2> points{{0, 0}, {3, 0}, {0, 4}, {std::nextafter(3.0f, 4.0f), 0}};
    const Grid grid(points, 1.0f);
    EXPECT_EQ(sorted(grid.getPointsInCircle({0, 0}, 3.0f)), (Indices{0, 1}));
    EXPECT_EQ(sorted(grid.getPointsInCircle({0, 4}, 5.0f)), (Indices{0, 1, 2}));
}

TEST(Grid2DSearch, ResultRunsByColumnThenRowThenIndex) {
    // 2 x 2 cells over [0, 2] x [0, 2]; index order differs from cell order.
    const std::vector<v2> points{{1.5f, 1.5f}, {0.5f, 1.5f}, {1.5f, 0.5f}, {0.5f, 0.5f}, {0.0f, 0.0f}, {2.0f, 2.0f}};
    const Grid grid(points, 1.5f);
    ASSERT_EQ(grid.cellCountX(), 2);
    ASSERT_EQ(grid.cellCountY(), 2);
    // Column 0 gives 3 and 4 from its lower cell, then 1 from its upper one; column 1 gives 2,
    // then 0 and 5. Point 5 sits on the box's upper corner and must fall into the last cell, not
    // one past it.
    EXPECT_EQ(grid.getPointsInCircle({1, 1}, 10.0f), (Indices{3, 4, 1, 2, 0, 5}));
}

TEST(Grid2DSearch, NonFiniteQueries) {
    const std::vector<v2> points{{0, 0}, {1, 1}, {2, 5}, {-3, 2}};
    const Grid grid(points, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(grid.getPointsInCircle({nan, 0}, 10.0f).empty());
    EXPECT_TRUE(grid.getPointsInCircle({0, nan}, 10.0f).empty());
    EXPECT_TRUE(grid.getPointsInCircle({0, 0}, nan).empty());
    EXPECT_EQ(sorted(grid.getPointsInCircle({0, 0}, inf)), all(4));
    // The squared distances overflow to infinity, which is still greater than 25, so a centre far
    // outside the box finds nothing.
    EXPECT_TRUE(grid.getPointsInCircle({1e30f, -1e30f}, 5.0f).empty());
}

TEST(Grid2DSearch, EqualsBruteForceOnRandomSets) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    std::uniform_real_distribution<float> radius(0.0f, 6.0f);
    for (const std::size_t count : {1u, 2u, 7u, 50u, 400u}) {
        for (const float perCell : {0.25f, 1.0f, 3.0f}) {
            std::vector<v2> points;
            // Scaling y by 0.3 makes the box wide and flat, about 20 by 6 for large sets, so the
            // two axes get different cell counts.
            for (std::size_t i = 0; i < count; ++i) points.push_back({coordinate(rng), coordinate(rng) * 0.3f});
            const Grid grid(points, perCell);
            for (int q = 0; q < 40; ++q) {
                // Centres reach 13 in x and 10 in y, past the points' limits of 10 and 3, so
                // circles partly or wholly outside the box are covered too.
                const v2 center{coordinate(rng) * 1.3f, coordinate(rng)};
                const float r = radius(rng);
                const Indices found = grid.getPointsInCircle(center, r);
                EXPECT_EQ(sorted(found), bruteForce(points, center, r));
                EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
            }
        }
    }
}

}  // namespace
}  // namespace KestrovanixMath
