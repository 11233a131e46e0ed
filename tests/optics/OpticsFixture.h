#pragma once

#include <random>

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"

namespace Kestrovanix::Zyl::GeometrySettings {

// Principal point, scale and sphere of a typical tracker, everything else zero.
inline ZylGeometrySettingsValues<double> plainCalibration() {
    ZylGeometrySettingsValues<double> v;
    v.opticalCorrectionFunction.sensorToMiddle.principalPointX = 318.5;
    v.opticalCorrectionFunction.sensorToMiddle.principalPointY = 243.25;
    v.opticalCorrectionFunction.sensorToMiddle.scale = 281.0;
    v.opticalCorrectionFunction.middleToRay.sphereD = 0.5735764503479004;
    return v;
}

// Small offsets, spline control values and mesh coefficients on top of the plain one.
inline ZylGeometrySettingsValues<double> distortedCalibration(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> small(-0.01, 0.01);
    ZylGeometrySettingsValues<double> v = plainCalibration();
    auto& s = v.opticalCorrectionFunction.sensorToMiddle;
    s.termoScaleR2 = 1e-4;
    s.diameterOffsetX2 = small(rng);
    s.diameterOffsetY2 = small(rng);
    s.diameterOffsetX4 = small(rng);
    s.diameterOffsetY6 = small(rng);
    for (double& c : s.activeControlPoints) c = small(rng);
    for (double& a : v.opticalCorrectionMesh.a) a = small(rng);
    v.opticsToBodyRotation = {0.01, -0.02, 0.5};
    return v;
}

}  // namespace Kestrovanix::Zyl::GeometrySettings
