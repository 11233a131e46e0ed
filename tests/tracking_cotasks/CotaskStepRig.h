#pragma once
// One 0.5 ms step of a running default cotask, as the network delivers it: a gyroscope and a
// 16-g accelerometer packet through the connection (interop, point stream, cotask). Every
// fourth step also reaches the extrapolator. Shared by the allocation test and the
// per-sample benchmark.

#include "CotaskTestObjects.h"

#include "../tracking_optimizer/OptimizerFixtures.h"
#include "cotasks/TrackingCotask2.h"

#include <array>
#include <cstdint>

namespace Kestrovanix::CotaskTest {

class CotaskStepRig {
public:
    // Past the up collector's warm-up and one frame, so that every buffer has its size.
    static constexpr int warmUpSteps = 2000;

    CotaskStepRig()
        : _cotask(ObjectPtr<TrackingCotask2>::create(
              FakeProperties::make(),
              ObjectPtr<OptimizerTest::ScriptedEnvironment>::create().as<Zyl::Environment::IEnvironment>())),
          _connection(_cotask->getConnection()) {
        for (int i = 0; i < warmUpSteps; ++i) step();
        const std::uint8_t frame[8] = {};
        _connection.packet(Interop::Packet{0, frame, sizeof frame});
        for (int i = 0; i < warmUpSteps; ++i) step();
    }

    void step() {
        _connection.packet(Interop::Packet{2, _gyroscope.data(), 6});
        _connection.packet(Interop::Packet{6, _accelerometer.data(), 6});
    }

private:
    ObjectPtr<TrackingCotask2> _cotask;
    Interop::IConnection _connection;
    // A slow turn about z; 1 g up.
    std::array<std::uint8_t, 6> _gyroscope{0, 0, 0, 0, 0, 1};
    std::array<std::uint8_t, 6> _accelerometer{0, 0, 0, 8, 0, 0};
};

}  // namespace Kestrovanix::CotaskTest
