/*
 * Follows the search for three-marker bars in a plane image. Triples with the right spacing are
 * found first, then measured for length and direction, and pairs that cannot belong together are
 * marked in a ConflictMatrix, whose solve() gives the consistent selections. A pattern holds
 * indices into the point list, so the points must keep their order between the steps. The conflict
 * steps add marks to the same matrix, whose size must equal the number of patterns.
 */
#include <kestrovanix/patterns/ZylEnvironment.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using Point = ZylEnvironment::Point;
using Pattern = ZylEnvironment::Pattern;
using Points = std::vector<Point>;
using Patterns = std::vector<Pattern>;

// Stands for a marker without a position. The search has to pass over it without shifting the
// indices of the others.
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(PatternSearchTest, FindsThreeMarkerPatterns) {
    struct Case {
        const char* name;
        Points points;
        float ratio;
        ZylEnvironment::Vec3 window;
        Patterns expected;
    };
    const ZylEnvironment::Vec3 window{1.0f, 0.1f, 0.0f};
    // The ratio is the distance from the first index to the middle one, as a share of the whole
    // length. A middle at 0.6 is 0.4 from the other end, so the pattern is listed from there as
    // {2, 1, 0}. A fourth point inside the ellipse discards the pattern, while one outside leaves
    // it alone. The three shear cases use the same points, and only the negative shear finds the
    // pattern.
    const Case cases[] = {
        {"middle near the first point", {{0, 0}, {0.4f, 0}, {1, 0}}, 0.4f, window, {{0, 1, 2}}},
        {"middle near the last point", {{0, 0}, {0.6f, 0}, {1, 0}}, 0.4f, window, {{2, 1, 0}}},
        {"listed in another order", {{0.6f, 0}, {1, 0}, {0, 0}}, 0.4f, window, {{1, 0, 2}}},
        {"middle off the line", {{0, 0}, {0.4f, 0.02f}, {1, 0}}, 0.4f, window, {}},
        {"middle at another ratio", {{0, 0}, {0.4f, 0}, {1, 0}}, 0.3f, window, {}},
        {"second point in the ellipse", {{0, 0}, {0.4f, 0}, {1, 0}, {0.5f, 0.05f}}, 0.4f, window, {}},
        {"point past the ellipse", {{0, 0}, {0.4f, 0}, {1, 0}, {0.5f, 0.2f}}, 0.4f, window, {{0, 1, 2}}},
        {"NaN marker", {{0, 0}, {nan, nan}, {0.4f, 0}, {1, 0}}, 0.4f, window, {{0, 2, 3}}},
        {"too few points", {{0, 0}, {1, 0}}, 0.4f, window, {}},
        {"two patterns", {{0, 0}, {0.4f, 0}, {1, 0}, {5, 5}, {5, 5.6f}, {5, 6}}, 0.4f, window, {{0, 1, 2}, {5, 4, 3}}},
        // A narrow ellipse sheared back over a middle point slightly off the line.
        {"shear reaches the middle", {{0, 0}, {0.4f, 0.008f}, {1, 0}}, 0.4f, {0.05f, 0.1f, -1.25f}, {{0, 1, 2}}},
        {"shear away from the middle", {{0, 0}, {0.4f, 0.008f}, {1, 0}}, 0.4f, {0.05f, 0.1f, 1.25f}, {}},
        {"no shear", {{0, 0}, {0.4f, 0.008f}, {1, 0}}, 0.4f, {0.05f, 0.1f, 0.0f}, {}},
    };
    for (const Case& c : cases) {
        // A scale of 1 uses the window as given, without any share of the default.
        EXPECT_EQ(ZylEnvironment::findAllPossiblePatterns(c.points, c.ratio, c.window, 1.0f), c.expected) << c.name;
    }
}

TEST(PatternSearchTest, ScaleBlendsTheWindowWithTheDefault) {
    const Points points{{0, 0}, {0.4f, 0.008f}, {1, 0}};
    // Scale 0 gives an ellipse of no width: nothing is inside.
    EXPECT_TRUE(ZylEnvironment::findAllPossiblePatterns(points, 0.4f, {0.05f, 0.1f, -1.25f}, 0.0f).empty());
    // Half the scale halves the shear and the width, and widens the along-axis.
    EXPECT_EQ(ZylEnvironment::findAllPossiblePatterns(points, 0.4f, {0.05f, 0.2f, -2.5f}, 0.5f), (Patterns{{0, 1, 2}}));
}

TEST(PatternSearchTest, LengthsAndQuadAngles) {
    const Points points{{0, 0}, {0.4f, 0}, {1, 0}, {5, 5}, {5, 5.4f}, {5, 6}, {0, 0}, {0.3f, 0.3f}, {3, 4}};
    const Patterns patterns{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};

    // Length runs from the first to the last marker: (0, 0) to (3, 4) gives 5. These values are
    // exact in float, so no tolerance is needed.
    EXPECT_EQ(ZylEnvironment::calculateLengthsForPatterns(points, patterns), (std::vector<float>{1, 1, 5}));

    // The result is the cosine and sine of four times the bar's angle, so bars that are reversed
    // or at right angles compare as equal. The angle is taken from the first to the middle marker:
    // in the last pattern that is 45 degrees, although its far end lies in another direction.
    auto quad = ZylEnvironment::calcQuadAngleSinCosForPatterns(points, patterns);
    ASSERT_EQ(quad.size(), 3u);
    // 0 and 90 degrees share the four-fold angle 0; 45 degrees has the opposite one.
    EXPECT_NEAR(quad[0].x(), 1.0f, 1e-6f);
    EXPECT_NEAR(quad[0].y(), 0.0f, 1e-6f);
    EXPECT_NEAR(quad[1].x(), 1.0f, 1e-6f);
    EXPECT_NEAR(quad[1].y(), 0.0f, 1e-6f);
    EXPECT_NEAR(quad[2].x(), -1.0f, 1e-6f);
    EXPECT_NEAR(quad[2].y(), 0.0f, 1e-6f);

    // 30 degrees: cos and sin of 120 degrees.
    const Points tilted{{0, 0}, {std::sqrt(3.0f), 1}, {4, 4}};
    // The far marker at (4, 4) would give 45 degrees and a cosine of -1, so -0.5 confirms that the
    // middle marker sets the angle.
    auto t = ZylEnvironment::calcQuadAngleSinCosForPatterns(tilted, {{0, 1, 2}});
    EXPECT_NEAR(t[0].x(), -0.5f, 1e-6f);
    EXPECT_NEAR(t[0].y(), std::sqrt(3.0f) / 2, 1e-6f);

    ConflictMatrix matrix(3);
    // Patterns 0 and 1 have the same four-fold vector and stay compatible. Pattern 2 points the
    // opposite way and conflicts with both.
    ZylEnvironment::addQuadAngleConflictsToMatrix(matrix, quad, 0.9f);
    EXPECT_FALSE(matrix.isConflicting(0, 1));
    EXPECT_TRUE(matrix.isConflicting(0, 2));
    EXPECT_TRUE(matrix.isConflicting(1, 2));

    // There are nine points, so index 9 is one past the end. Each call puts it at a marker which
    // that measurement reads.
    EXPECT_THROW(ZylEnvironment::calculateLengthsForPatterns(points, {{0, 1, 9}}), std::out_of_range);
    EXPECT_THROW(ZylEnvironment::calcQuadAngleSinCosForPatterns(points, {{0, 9, 2}}), std::out_of_range);
}

TEST(PatternSearchTest, LengthConflictsCompareWithTheShorter) {
    ConflictMatrix matrix(4);
    matrix.setConflicting(0, 3);
    // The difference is divided by the shorter length: 1 and 1.05 differ by 0.05 and pass, while
    // 1.05 and 2 differ by 0.95 / 1.05, about 0.9, and conflict. The step only adds conflicts, so
    // the mark set above survives.
    ZylEnvironment::addLengthConflictsToMatrix(matrix, {1.0f, 1.05f, 2.0f, 1.0f}, 0.1f);
    EXPECT_FALSE(matrix.isConflicting(0, 1));
    EXPECT_TRUE(matrix.isConflicting(0, 2));
    EXPECT_TRUE(matrix.isConflicting(1, 2));
    EXPECT_TRUE(matrix.isConflicting(0, 3));  // kept, although the lengths agree
    EXPECT_FALSE(matrix.isConflicting(1, 3));
    // 0.2 / 1.0 exceeds the tolerance although 0.2 / 1.2 does not.
    ConflictMatrix pair(2);
    ZylEnvironment::addLengthConflictsToMatrix(pair, {1.2f, 1.0f}, 0.18f);
    EXPECT_TRUE(pair.isConflicting(0, 1));
}

TEST(PatternSearchTest, ConflictInputsMustMatchTheMatrix) {
    ConflictMatrix matrix(3);
    // One list is too short and the other too long for three patterns. Either would break the
    // match between list position and matrix item.
    EXPECT_THROW(ZylEnvironment::addLengthConflictsToMatrix(matrix, {1.0f, 1.0f}, 0.1f), std::invalid_argument);
    EXPECT_THROW(ZylEnvironment::addQuadAngleConflictsToMatrix(matrix, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, 0.9f),
                 std::invalid_argument);
}

TEST(PatternSearchTest, PatternsSharingAMarkerConflict) {
    // Patterns 0 and 2 share marker 2, and patterns 1 and 3 share marker 3. The shared marker
    // takes a different place in each pattern, so the position within the triple must not matter.
    const Patterns patterns{{0, 1, 2}, {3, 4, 5}, {2, 6, 7}, {8, 3, 9}};
    auto matrix = ZylEnvironment::buildMarkersConflictMatrix(patterns, 10);
    ASSERT_TRUE(matrix.has_value());
    ASSERT_EQ(matrix->size(), 4u);
    EXPECT_TRUE(matrix->isConflicting(0, 2));
    EXPECT_TRUE(matrix->isConflicting(1, 3));
    EXPECT_FALSE(matrix->isConflicting(0, 1));
    EXPECT_FALSE(matrix->isConflicting(0, 3));
    EXPECT_FALSE(matrix->isConflicting(1, 2));
    EXPECT_FALSE(matrix->isConflicting(2, 3));
    EXPECT_EQ(matrix->solve(), (std::vector<std::vector<unsigned long>>{{0, 1}, {0, 3}, {1, 2}, {2, 3}}));

    // With nine markers the valid indices end at 8, so marker 9 in the last pattern is refused.
    EXPECT_THROW(ZylEnvironment::buildMarkersConflictMatrix(patterns, 9), std::out_of_range);
}

TEST(PatternSearchTest, NoMarkerMatrixForMoreThanSixtyFourPatterns) {
    Patterns patterns;
    // No two of these patterns share a marker, so only their number matters. At 65 the result is
    // an empty optional and not the length_error that ConflictMatrix itself would throw.
    for (unsigned long p = 0; p < 65; ++p) patterns.push_back({3 * p, 3 * p + 1, 3 * p + 2});
    EXPECT_FALSE(ZylEnvironment::buildMarkersConflictMatrix(patterns, 3 * 65).has_value());
    patterns.pop_back();
    auto matrix = ZylEnvironment::buildMarkersConflictMatrix(patterns, 3 * 64);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->size(), 64u);
    // 64 patterns without conflicts are all compatible and form one single group.
    EXPECT_EQ(matrix->solve().size(), 1u);
}

}  // namespace
