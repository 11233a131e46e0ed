#pragma once

#include "kestrovanix/calibration/ZylGeometrySettingsValues.h"
#include "kestrovanix/serialization/Serialization.h"

#include <cstdint>
#include <span>

namespace Kestrovanix::Zyl::GeometrySettings {

// The calibration record a tracker keeps in its node property "sys/GeometrySettings.b".
namespace ZylGeometrySettingsSerialization {

using KestrovanixSerialization::Array;
using KestrovanixSerialization::Field;
using KestrovanixSerialization::Structure;

KX_SERIALIZATION_TAG(opticsToBodyRotation);
KX_SERIALIZATION_TAG(opticalCorrectionFunction);
KX_SERIALIZATION_TAG(sensorToMiddle);
KX_SERIALIZATION_TAG(principalPointX);
KX_SERIALIZATION_TAG(principalPointY);
KX_SERIALIZATION_TAG(scale);
KX_SERIALIZATION_TAG(termoScaleR2);
KX_SERIALIZATION_TAG(diameterOffsetX2);
KX_SERIALIZATION_TAG(diameterOffsetY2);
KX_SERIALIZATION_TAG(diameterOffsetX4);
KX_SERIALIZATION_TAG(diameterOffsetY4);
KX_SERIALIZATION_TAG(diameterOffsetX6);
KX_SERIALIZATION_TAG(diameterOffsetY6);
KX_SERIALIZATION_TAG(diameterOffsetX8);
KX_SERIALIZATION_TAG(diameterOffsetY8);
KX_SERIALIZATION_TAG(activeControlPoints);
KX_SERIALIZATION_TAG(middleToRay);
KX_SERIALIZATION_TAG(sphereD);
KX_SERIALIZATION_TAG(opticalCorrectionMesh);
KX_SERIALIZATION_TAG(a);
KX_SERIALIZATION_TAG(accelerometer);
KX_SERIALIZATION_TAG(gyroscope);
KX_SERIALIZATION_TAG(x);
KX_SERIALIZATION_TAG(y);
KX_SERIALIZATION_TAG(z);
KX_SERIALIZATION_TAG(offset);
KX_SERIALIZATION_TAG(b);
KX_SERIALIZATION_TAG(k);

using Value = KestrovanixSerialization::Pod<double>;

using RotationVector = Structure<Field<x, Value>, Field<y, Value>, Field<z, Value>>;
using SensorToMiddle =
    Structure<Field<principalPointX, Value>, Field<principalPointY, Value>, Field<scale, Value>,
              Field<termoScaleR2, Value>, Field<diameterOffsetX2, Value>, Field<diameterOffsetY2, Value>,
              Field<diameterOffsetX4, Value>, Field<diameterOffsetY4, Value>, Field<diameterOffsetX6, Value>,
              Field<diameterOffsetY6, Value>, Field<diameterOffsetX8, Value>, Field<diameterOffsetY8, Value>,
              Field<activeControlPoints, Array<Value, 12>>>;
using MiddleToRay = Structure<Field<sphereD, Value>>;
using OpticalCorrectionFunction = Structure<Field<sensorToMiddle, SensorToMiddle>, Field<middleToRay, MiddleToRay>>;
using OpticalCorrectionMesh = Structure<Field<a, Array<Value, 366>>>;
using TemperatureLinear = Structure<Field<b, Value>, Field<k, Value>>;
using InertialRow = Structure<Field<x, TemperatureLinear>, Field<y, TemperatureLinear>, Field<z, TemperatureLinear>,
                              Field<offset, TemperatureLinear>>;
using Inertial = Structure<Field<x, InertialRow>, Field<y, InertialRow>, Field<z, InertialRow>>;

using ZylGeometrySettingsContent =
    Structure<Field<opticsToBodyRotation, RotationVector>, Field<opticalCorrectionFunction, OpticalCorrectionFunction>,
              Field<opticalCorrectionMesh, OpticalCorrectionMesh>, Field<accelerometer, Inertial>,
              Field<gyroscope, Inertial>>;
using ZylGeometrySettingsRecord =
    KestrovanixSerialization::Versioned<2, ZylGeometrySettingsContent, KestrovanixSerialization::DummyVersionConverter>;

inline constexpr std::size_t ContentSize = 3536;
inline constexpr std::size_t RecordSize = 3537;
static_assert(ZylGeometrySettingsContent::minSize == ContentSize);
static_assert(sizeof(ZylGeometrySettingsValues<double>) == ContentSize);

}  // namespace ZylGeometrySettingsSerialization

// Reads a calibration record as it comes from the device. Bytes after the record are
// ignored. An empty buffer and a version other than 2 fail with std::runtime_error; a
// version-2 buffer too short for its values fails with std::invalid_argument.
ZylGeometrySettingsValues<double> deserializeGeometrySettings(std::span<const std::uint8_t> data);

// Writes the record's content (the values, no version) to out and returns its size, 3536;
// with out null it only returns the size.
std::size_t serialize(const ZylGeometrySettingsValues<double>& values, std::uint8_t* out);

// The whole 3537-byte record: the version, then the content.
KestrovanixSerialization::Bytes serializeGeometrySettings(const ZylGeometrySettingsValues<double>& values);

// The values in the record's nested shape, for walking the record by its field names.
ZylGeometrySettingsSerialization::ZylGeometrySettingsContent toContent(const ZylGeometrySettingsValues<double>& values);

}  // namespace Kestrovanix::Zyl::GeometrySettings
