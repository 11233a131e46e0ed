#pragma once

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"
#include "kestrovanix/math/quaternion.h"
#include "kestrovanix/math/vector.h"
#include "kestrovanix/mesh/CircularMesh.h"

namespace Kestrovanix::Zyl::GeometrySettings {

// Middle plane to unit ray and back, seen from (0, 0, -sphereD): the unit disk covers
// the front hemisphere of directions, the rest of the plane the back one. q is
// |middle|^2, which callers form in their own precision.
KestrovanixMath::vector<double, 3> middleToRay(double a, double b, double q, double sphereD);
KestrovanixMath::vector<double, 2> rayToMiddle(const KestrovanixMath::vector<double, 3>& ray, double sphereD);

// The tracker's optics chain in double precision, driven by the calibration values:
// sensor point -> middle1 (principal point, scale, temperature term, polynomial
// offsets, radial spline) -> middle (mesh correction) -> ray in the optics frame
// -> ray in the body frame. Points and rays come and go as floats. Immutable.
class OpticsModel {
public:
    using Point = KestrovanixMath::vector<float, 2>;
    using Ray = KestrovanixMath::vector<float, 3>;

    explicit OpticsModel(const ZylGeometrySettingsValues<double>& values);

    Point sensorToMiddle1(const Point& sensor, float temperature) const;
    Point middle1ToMiddle(const Point& middle1) const;
    // Both stages in one pass, without rounding the middle1 point to float.
    Point sensorToMiddle(const Point& sensor, float temperature) const;
    Ray middleToRay(const Point& middle) const;
    // Inverse of middleToRay for unit rays.
    Point rayToMiddle(const Ray& ray) const;
    Ray rayOpticsToBody(const Ray& ray) const;

    const ZylGeometrySettingsValues<double>& values() const { return _values; }
    const KestrovanixMath::quaternion<double>& opticsToBody() const { return _opticsToBody; }

private:
    KestrovanixMath::vector<double, 2> middle1(const Point& sensor, float temperature) const;
    KestrovanixMath::vector<double, 2> corrected(const KestrovanixMath::vector<double, 2>& middle1) const;

    CircularMesh _mesh;
    ZylGeometrySettingsValues<double> _values;
    KestrovanixMath::quaternion<double> _opticsToBody;
};

}  // namespace Kestrovanix::Zyl::GeometrySettings
