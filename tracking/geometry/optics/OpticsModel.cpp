/*
 * Maps image points to viewing rays and back using the calibration in double precision. A sensor
 * point is normalised, corrected for temperature, shifted by radial polynomials and scaled by the
 * spline to give middle1; the mesh correction then gives middle, which is lifted onto a sphere to
 * become a ray. The public methods take and return floats and wrap double helpers, while the mesh
 * and the body rotation are built once in the constructor.
 */
#include "kestrovanix/optics/OpticsModel.h"

#include <cmath>

#include "kestrovanix/mesh/MeshOptimizationParameters.h"
#include "kestrovanix/optics/RadialSpline.h"

namespace Kestrovanix::Zyl::GeometrySettings {

namespace {

using Vector2 = KestrovanixMath::vector<double, 2>;
using Vector3 = KestrovanixMath::vector<double, 3>;
using KestrovanixMath::vectorCast;

constexpr double meshBlend = 0.75;

}  // namespace

// Lifts (a, b) to a unit vector n with height z, then picks t so that t * n - (0, 0, sphereD) has
// length 1. At the centre z = 1 and t = 1 + sphereD, giving the ray (0, 0, 1). For sphereD = 0.5 a
// point on the unit circle gives a ray with z = -0.5.
Vector3 middleToRay(double a, double b, double q, double sphereD) {
    double z;
    if (q > 1.0) {
        // Outside the unit circle: inverted through it, onto the back hemisphere.
        a /= q;
        b /= q;
        // For (2, 0), q = 4 gives a = 0.5 and z = -sqrt(0.75), again a unit vector. Both branches
        // meet at z = 0 when q = 1.
        z = -std::sqrt(1.0 - 1.0 / q);
    } else {
        z = std::sqrt(1.0 - q);
    }
    const double t = sphereD * z + std::sqrt(1.0 - sphereD * sphereD * (1.0 - z * z));
    return {t * a, t * b, t * z - sphereD};
}

// Inverse of middleToRay. The ray must have unit length, because sphereD is added to its z
// component before normalising.
Vector2 rayToMiddle(const Vector3& ray, double sphereD) {
    const double w = ray[2] + sphereD;
    const double s = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + w * w);
    const Vector3 n{ray[0] / s, ray[1] / s, w / s};
    // On the back hemisphere 1 - z * z equals x * x + y * y, so the division undoes the inversion:
    // x = 0.5 becomes 0.5 / 0.25 = 2.
    if (n[2] < 0.0) return Vector2{n[0], n[1]} / (1.0 - n[2] * n[2]);
    return {n[0], n[1]};
}

OpticsModel::OpticsModel(const ZylGeometrySettingsValues<double>& values)
    : _mesh(meshBlend),
      _values(values),
      _opticsToBody(KestrovanixMath::quaternionFromRotationVector(
          Vector3{values.opticsToBodyRotation.x, values.opticsToBodyRotation.y, values.opticsToBodyRotation.z})) {}

Vector2 OpticsModel::middle1(const Point& sensor, float temperature) const {
    const auto& p = _values.opticalCorrectionFunction.sensorToMiddle;
    const double e = (static_cast<double>(sensor[0]) - p.principalPointX) / p.scale;
    const double d = -(static_cast<double>(sensor[1]) - p.principalPointY) / p.scale;
    const double f = 1.0 + (e * e + d * d) * static_cast<double>(temperature) * p.termoScaleR2;
    double h = e * f;
    double l = d * f;
    const double g = h * h + l * l;
    // The polynomial in g is added to the coordinate, not multiplied with it. Both axes use the g
    // taken before either shift, so updating h first does not affect l.
    h = h + g * (p.diameterOffsetX2 + g * (p.diameterOffsetX4 + g * (p.diameterOffsetX6 + g * p.diameterOffsetX8)));
    l = l + g * (p.diameterOffsetY2 + g * (p.diameterOffsetY4 + g * (p.diameterOffsetY6 + g * p.diameterOffsetY8)));
    const double o = std::sqrt(h * h + l * l);
    // The spline runs over the cubed radius: a radius of 0.5 gives u = 0.125, which lies in
    // segment 1 because 13 * u = 1.625.
    const double u = o * o * o;
    // Beyond the spline's range, NaN included, the point is left as it is.
    if (!(u < 1.0)) return {h, l};
    const double k = RadialSpline::factor(p.activeControlPoints, u);
    return {h * k, l * k};
}

Vector2 OpticsModel::corrected(const Vector2& middle1) const {
    return meshCorrection(_mesh, _values.opticalCorrectionMesh.a, middle1);
}

OpticsModel::Point OpticsModel::sensorToMiddle1(const Point& sensor, float temperature) const {
    return vectorCast<float>(middle1(sensor, temperature));
}

OpticsModel::Point OpticsModel::middle1ToMiddle(const Point& middle1) const {
    return vectorCast<float>(corrected(vectorCast<double>(middle1)));
}

// Keeps middle1 in double between the two stages, so the result can differ in the last bits from
// chaining the two float methods.
OpticsModel::Point OpticsModel::sensorToMiddle(const Point& sensor, float temperature) const {
    return vectorCast<float>(corrected(middle1(sensor, temperature)));
}

OpticsModel::Ray OpticsModel::middleToRay(const Point& middle) const {
    // The square is summed in float, so close to the unit circle the rounded value decides the
    // hemisphere.
    const float q = middle[0] * middle[0] + middle[1] * middle[1];
    return vectorCast<float>(GeometrySettings::middleToRay(static_cast<double>(middle[0]),
                                                           static_cast<double>(middle[1]), static_cast<double>(q),
                                                           _values.opticalCorrectionFunction.middleToRay.sphereD));
}

OpticsModel::Point OpticsModel::rayToMiddle(const Ray& ray) const {
    return vectorCast<float>(
        GeometrySettings::rayToMiddle(vectorCast<double>(ray), _values.opticalCorrectionFunction.middleToRay.sphereD));
}

OpticsModel::Ray OpticsModel::rayOpticsToBody(const Ray& ray) const {
    return vectorCast<float>(KestrovanixMath::mul(_opticsToBody, vectorCast<double>(ray)));
}

}  // namespace Kestrovanix::Zyl::GeometrySettings
