/*
 * Checks the radial correction factor, the spline value divided by the radius u, over 13 equal
 * segments of the range 0 to 1. Control values are offsets from the straight line, so zeros mean
 * no correction. The double version is tested for identity, continuity and its first segment, and
 * then serves as the reference for the float version, whose caller passes the segment index
 * itself.
 */
#include <array>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "kestrovanix/optics/RadialSpline.h"

namespace Kestrovanix::Zyl::GeometrySettings {
namespace {

using Controls = std::array<double, RadialSpline::controlCount>;
using CotaskSpline = Tracking::LenseDistortion::Spline_<12, float, 12, Tracking::LenseDistortion::IgnoreIndex>;

Controls randomControls(unsigned seed) {
    std::mt19937 rng(seed);
    // Offsets of at most 0.02 are small beside the segment width of 1/13, about 0.077, so
    // neighbouring control points stay in rising order.
    std::uniform_real_distribution<double> small(-0.02, 0.02);
    Controls c;
    for (double& x : c) x = small(rng);
    return c;
}

TEST(RadialSpline, ZeroControlValuesAreTheIdentity) {
    const Controls zero{};
    const CotaskSpline zeroFloat{};
    for (int i = 0; i < 13; ++i) {
        for (const double s : {0.0, 0.25, 0.5, 0.999}) {
            const double u = (i + s) / 13.0;
            EXPECT_NEAR(RadialSpline::factor(zero, u), 1.0, 1e-14) << "u " << u;
            if (i >= 1) {
                EXPECT_NEAR(zeroFloat.solveSegmentIndex<1>(i, static_cast<float>(u)), 1.0f, 1e-6f) << "u " << u;
            }
        }
    }
    // At u = 0 a plain value / u would be 0 / 0, so the factor needs its limit here, which is
    // exactly 1.
    EXPECT_EQ(RadialSpline::factor(zero, 0.0), 1.0);
}

TEST(RadialSpline, ContinuousAcrossSegments) {
    const Controls c = randomControls(1);
    for (int k = 1; k < 13; ++k) {
        const double u = k / 13.0;
        // The nearest double below k/13 belongs to the previous segment. Multiplying by u compares
        // the curve itself on both sides of the boundary.
        const double below = RadialSpline::factor(c, std::nextafter(u, 0.0)) * std::nextafter(u, 0.0);
        const double above = RadialSpline::factor(c, u) * u;
        EXPECT_NEAR(below, above, 1e-12) << "boundary " << k;
    }
    // Reaches 1 at the end of the range, where the chain stops using it.
    EXPECT_NEAR(RadialSpline::factor(c, std::nextafter(1.0, 0.0)), 1.0, 1e-12);
}

TEST(RadialSpline, FirstSegmentMatchesGeneralForm) {
    const Controls c = randomControls(2);
    // Control point k sits at its offset plus (k + 0.5) / 13, and the curve passes through the
    // midpoint of two neighbours, m1, at the segment end.
    const double p0 = c[0] + 0.5 / 13.0;
    const double m1 = (p0 + c[1] + 1.5 / 13.0) / 2.0;
    for (const double u : {0.01, 0.04, 0.07}) {
        const double s = 13.0 * u;
        // This quadratic is 0 at s = 0 and m1 at s = 1. With zero offsets p0 = 0.5/13 and m1 =
        // 1/13, so the square term vanishes and the value is s/13 = u.
        const double value = 2.0 * p0 * s + (-2.0 * p0 + m1) * s * s;
        EXPECT_NEAR(RadialSpline::factor(c, u), value / u, 1e-12);
    }
}

TEST(RadialSpline, CotaskSegmentsFollowTheDoubleSpline) {
    const Controls c = randomControls(3);
    CotaskSpline spline;
    for (std::size_t k = 0; k < c.size(); ++k) spline.c[k] = static_cast<float>(c[k]);
    // Segment 13 is past the end on purpose: u = 13.4/13 is greater than 1, and the factor must be
    // exactly 1 there.
    for (std::size_t segment = 0; segment < 14; ++segment) {
        const float u = (static_cast<float>(segment) + 0.4f) / 13.0f;
        const float k1 = spline.solveSegmentIndex<1>(segment, u);
        const float k3 = spline.solveSegmentIndex<3>(segment, u);
        if (segment == 0 || segment >= 13) {
            EXPECT_EQ(k1, 1.0f);
        } else {
            EXPECT_NEAR(k1, RadialSpline::factor(c, u), 1e-5) << "segment " << segment;
        }
        // The template argument is the first segment that gets corrected: with 3, segments 0 to 2
        // return 1. From there on the result must equal the other instance bit for bit. The
        // condition groups as (segment < 3 || segment >= 13).
        EXPECT_EQ(k3, segment < 3 || segment >= 13 ? 1.0f : k1) << "segment " << segment;
    }
}

}  // namespace
}  // namespace Kestrovanix::Zyl::GeometrySettings
