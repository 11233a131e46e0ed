/*
 * Runs the optics chain on float calibration values: pixel to middle1, middle1 to middle through
 * the mesh, and middle to ray. The values are copied in as one block, and the mapping steps only
 * read them. Inertial corrections are computed separately for a temperature and stored, so after
 * new values arrive they stay as they were until evaluateInertialCorrection runs again.
 */
#include "kestrovanix/optics/CotaskOpticsModel.h"

#include <bit>
#include <cmath>

#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"
#include "kestrovanix/optics/OpticsModel.h"

namespace Kestrovanix::Zyl::Tracking {

namespace {

// Has to equal the blend in OpticsModel.cpp: it sets the ring radii, and the same coefficients on
// shifted vertices would give a different correction.
constexpr double meshBlend = 0.75;

InertialCorrection evaluate(const CotaskCalibrationValues::Inertial& block, float t) {
    const auto at = [t](const auto& entry) { return entry.b + t * entry.k; };
    InertialCorrection c;
    const decltype(block.x)* rows[3] = {&block.x, &block.y, &block.z};
    for (std::size_t r = 0; r < 3; ++r) {
        c.matrix(r, 0) = at(rows[r]->x);
        c.matrix(r, 1) = at(rows[r]->y);
        c.matrix(r, 2) = at(rows[r]->z);
        c.offset[r] = at(rows[r]->offset);
    }
    return c;
}

}  // namespace

CotaskOpticsModel::CotaskOpticsModel() : _mesh(meshBlend) {}

void CotaskOpticsModel::applyGeometrySettings(std::span<const std::uint8_t> record) {
    applyValues(GeometrySettings::deserializeGeometrySettings(record));
}

void CotaskOpticsModel::applyValues(const GeometrySettings::ZylGeometrySettingsValues<double>& values) {
    // The bit cast matches values purely by position, so the members of CotaskCalibrationValues
    // must stay in record order. The size assertion would not notice two swapped floats.
    _values = std::bit_cast<CotaskCalibrationValues>(values.convertedTo<float>());
}

void CotaskOpticsModel::evaluateInertialCorrection(float temperature) {
    _gyroscope = evaluate(_values.gyroscope, temperature);
    _accelerometer = evaluate(_values.accelerometer, temperature);
}

KestrovanixMath::vector<float, 2> CotaskOpticsModel::sensorToMiddle1(const KestrovanixMath::vector<float, 2>& sensor,
                                                                     float temperature) const {
    const CotaskCalibrationValues& p = _values;
    const float e = (sensor[0] - p.principalPointX) / p.scale;
    // The minus sign flips the vertical axis: with the default values, pixel row 517 gives -(517 -
    // 240) / 277 = -1.
    const float d = -(sensor[1] - p.principalPointY) / p.scale;
    const float f = 1.0f + (e * e + d * d) * temperature * p.termoScaleR2;
    float h = e * f;
    float l = d * f;
    const float g = h * h + l * l;
    h = h + g * (p.diameterOffsetX2 + g * (p.diameterOffsetX4 + g * (p.diameterOffsetX6 + g * p.diameterOffsetX8)));
    l = l + g * (p.diameterOffsetY2 + g * (p.diameterOffsetY4 + g * (p.diameterOffsetY6 + g * p.diameterOffsetY8)));
    const float o = std::sqrt(h * h + l * l);
    const float u = o * o * o;
    // Written as a negated comparison so that NaN also leaves here, before u is turned into an
    // index.
    if (!(u < 1.0f)) return {h, l};

    std::size_t segment = static_cast<std::size_t>(std::floor(13.0f * u));
    if (segment >= GeometrySettings::RadialSpline::segmentCount)
        segment = GeometrySettings::RadialSpline::segmentCount - 1;
    float k;
    if (segment == 0) {
        // S/u of the first segment without a division, finite at u = 0.
        const float p0 = p.spline.c[0] + static_cast<float>(0.5 / 13.0);
        const float p1 = p.spline.c[1] + static_cast<float>(1.5 / 13.0);
        const float m1 = (p0 + p1) / 2.0f;
        // With s = 13u and a first knot of 0, dividing 2 * p0 * s + (m1 - 2 * p0) * s * s by u
        // leaves this form. Zero controls give p0 = 1/26 and m1 = 1/13, so k is 1 up to rounding.
        k = 26.0f * p0 + 169.0f * (m1 - 2.0f * p0) * u;
    } else {
        // The call returns 1 for segment 0, which is why that segment is worked out above.
        k = p.spline.solveSegmentIndex<1>(segment, u);
    }
    return {h * k, l * k};
}

KestrovanixMath::vector<double, 2> CotaskOpticsModel::middle1ToMiddle(
    const KestrovanixMath::vector<float, 2>& middle1) const {
    return _values.mesh.calculateMeshCorrection(_mesh, middle1);
}

KestrovanixMath::vector<double, 3> CotaskOpticsModel::middleToRay(
    const KestrovanixMath::vector<double, 2>& middle) const {
    const double q = middle[0] * middle[0] + middle[1] * middle[1];
    return GeometrySettings::middleToRay(middle[0], middle[1], q, static_cast<double>(_values.sphereD));
}

}  // namespace Kestrovanix::Zyl::Tracking
