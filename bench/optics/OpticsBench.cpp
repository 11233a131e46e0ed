/*
 * Times the conversion of one image point into a ray through two optics models, CotaskOpticsModel
 * and OpticsModel. Both get the same seeded calibration and cycle through the same seeded points,
 * so their times per point can be set side by side.
 */
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"
#include "kestrovanix/optics/CotaskOpticsModel.h"
#include "kestrovanix/optics/OpticsModel.h"

namespace {

using Kestrovanix::Zyl::GeometrySettings::OpticsModel;
using Kestrovanix::Zyl::GeometrySettings::ZylGeometrySettingsValues;
using Kestrovanix::Zyl::Tracking::CotaskOpticsModel;
using Point = KestrovanixMath::vector<float, 2>;

// Each draw advances the one generator, so reordering the assignments changes the values and with
// them the input of both benchmarks.
ZylGeometrySettingsValues<double> calibration() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> small(-0.01, 0.01);
    ZylGeometrySettingsValues<double> v;
    auto& s = v.opticalCorrectionFunction.sensorToMiddle;
    s.principalPointX = 320.0;
    s.principalPointY = 240.0;
    s.scale = 277.0;
    s.termoScaleR2 = 1e-4;
    s.diameterOffsetX2 = small(rng);
    s.diameterOffsetY2 = small(rng);
    for (double& c : s.activeControlPoints) c = small(rng);
    for (double& a : v.opticalCorrectionMesh.a) a = small(rng);
    v.opticalCorrectionFunction.middleToRay.sphereD = 0.5735764503479004;
    return v;
}

std::vector<Point> imagePoints() {
    std::mt19937 rng(2);
    // Centred on the principal point from calibration(): (5 + 635) / 2 = 320 and (5 + 475) / 2 =
    // 240.
    std::uniform_real_distribution<float> x(5.0f, 635.0f), y(5.0f, 475.0f);
    std::vector<Point> points(1024);
    for (Point& p : points) p = {x(rng), y(rng)};
    return points;
}

// What a tracking cotask runs for every image point of every frame.
void CotaskChainPerPoint(benchmark::State& state) {
    CotaskOpticsModel model;
    model.applyValues(calibration());
    const std::vector<Point> points = imagePoints();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so iteration 1024 takes point 0 again; setup stays outside the timed
        // loop.
        const Point middle1 = model.sensorToMiddle1(points[i++ % points.size()], 35.0f);
        benchmark::DoNotOptimize(model.middleToRay(model.middle1ToMiddle(middle1)));
    }
}
BENCHMARK(CotaskChainPerPoint);

void DoubleChainPerPoint(benchmark::State& state) {
    const OpticsModel model(calibration());
    const std::vector<Point> points = imagePoints();
    std::size_t i = 0;
    for (auto _ : state) {
        const Point middle = model.sensorToMiddle(points[i++ % points.size()], 35.0f);
        // Includes rayOpticsToBody, a step the cotask chain above doesn't run.
        benchmark::DoNotOptimize(model.rayOpticsToBody(model.middleToRay(middle)));
    }
}
BENCHMARK(DoubleChainPerPoint);

}  // namespace
