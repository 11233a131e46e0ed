#pragma once

#include <kestrovanix/calibration/ZylGeometrySettingsValues.h>
#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/math/vector.h>

#include <cstdint>

namespace Kestrovanix::Zyl::GeometrySettings {

// The 442 values of a calibration record, in record order.
using GeometrySettings = ZylGeometrySettingsValues<double>;

// A tracker's calibration: its record, the optics chain in double precision and the
// inertial correction at a set temperature.
//  - getData: the 3537-byte record; toString / toKeyValueString: its table and key-value texts.
//  - setTemperature(T): every inertial entry becomes b + k * T. Not synchronised with the
//    correction slots: a caller using both from several threads serialises them.
//  - sensorToMiddle1 / sensorToMiddle take the temperature of the optics term only.
//  - the four RawToCorrected slots give M * (raw - offset), zero before the first setTemperature.
KX_INTERFACE(
    IGeometrySettings, InterfaceContract::IInterface, "8F1BA51F-F6B8-4C4C-B81F-30B3AFBFB4A2",
    (getData, OutArray<std::uint8_t>), (toString, OutString), (toKeyValueString, OutString),
    (setTemperature, In<float>),
    (sensorToMiddle1, In<KestrovanixMath::vector<float, 2>>, In<float>, Out<KestrovanixMath::vector<float, 2>>),
    (middle1ToMiddle, In<KestrovanixMath::vector<float, 2>>, Out<KestrovanixMath::vector<float, 2>>),
    (sensorToMiddle, In<KestrovanixMath::vector<float, 2>>, In<float>, Out<KestrovanixMath::vector<float, 2>>),
    (middleToRay, In<KestrovanixMath::vector<float, 2>>, Out<KestrovanixMath::vector<float, 3>>),
    (rayToMiddle, In<KestrovanixMath::vector<float, 3>>, Out<KestrovanixMath::vector<float, 2>>),
    (gyroscopeRawToCorrected, In<KestrovanixMath::vector<float, 3>>, Out<KestrovanixMath::vector<float, 3>>),
    (accelerometerRawToCorrected, In<KestrovanixMath::vector<float, 3>>, Out<KestrovanixMath::vector<float, 3>>),
    (gyroscopeRawToCorrectedD, In<KestrovanixMath::vector<double, 3>>, Out<KestrovanixMath::vector<double, 3>>),
    (accelerometerRawToCorrectedD, In<KestrovanixMath::vector<double, 3>>, Out<KestrovanixMath::vector<double, 3>>),
    (rayOpticsToBody, In<KestrovanixMath::vector<float, 3>>, Out<KestrovanixMath::vector<float, 3>>),
    (getParameters, Out<GeometrySettings>));

static_assert(sizeof(IGeometrySettings::Table) == 18 * sizeof(void*));
static_assert(sizeof(KestrovanixMath::vector<float, 2>) == 8 && sizeof(KestrovanixMath::vector<float, 3>) == 12);
static_assert(sizeof(GeometrySettings) == 442 * sizeof(double));

}  // namespace Kestrovanix::Zyl::GeometrySettings
