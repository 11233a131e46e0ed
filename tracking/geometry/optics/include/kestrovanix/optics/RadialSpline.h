#pragma once

#include <cstddef>
#include <span>

// Radial correction of the sensor-to-middle stage: a uniform quadratic B-spline of
// 13 segments on u in [0, 1) (u the cube of the radius). Its 12 control values are
// offsets from the identity: with all of them zero, S(u) = u.
namespace Kestrovanix::Zyl::GeometrySettings::RadialSpline {

inline constexpr std::size_t controlCount = 12;
inline constexpr std::size_t segmentCount = 13;

// S(u) / u in double for u in [0, 1); segment 0 needs no division, so u = 0 is
// finite. The caller keeps u out of the spline when it is not below 1 (NaN included).
double factor(std::span<const double, controlCount> c, double u);

// S(u) / u of one segment i >= 1 at segment parameter s = 13u - i, in double.
double segmentFactor(std::span<const double, controlCount> c, std::size_t i, double s, double u);

}  // namespace Kestrovanix::Zyl::GeometrySettings::RadialSpline

namespace Kestrovanix::Zyl::Tracking::LenseDistortion {

// The spline's control values as the tracking cotasks keep them.
struct IgnoreIndex {};

template <std::size_t Controls, typename T, std::size_t Segments, typename IndexPolicy>
struct Spline_;

template <>
struct Spline_<12, float, 12, IgnoreIndex> {
    float c[GeometrySettings::RadialSpline::controlCount]{};

    // S(u) / u rounded to float for segments K to 12 (segment parameter formed in
    // float, the segment evaluated in double); 1 for any other segment. Cotasks
    // evaluate the segments below K themselves.
    template <std::size_t K>
    float solveSegmentIndex(std::size_t segment, float u) const;
};

extern template float Spline_<12, float, 12, IgnoreIndex>::solveSegmentIndex<1>(std::size_t, float) const;
extern template float Spline_<12, float, 12, IgnoreIndex>::solveSegmentIndex<3>(std::size_t, float) const;

}  // namespace Kestrovanix::Zyl::Tracking::LenseDistortion
