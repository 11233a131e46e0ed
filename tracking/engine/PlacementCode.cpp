/*
 * Turns a placement code into a pose and a position with angles back into a code. Both directions
 * go through the same versioned record, so the field order and types declared here are the format
 * itself: changing them makes existing codes unreadable. Decoding ends in a quaternion, while
 * encoding takes the angles, so a pose cannot be encoded again directly.
 */
#include "PlacementCode.h"

#include <kestrovanix/calibration/ZylPlacementSerialization.h>
#include <kestrovanix/serialization/Base64Converter.h>
#include <kestrovanix/serialization/Serialization.h>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using KestrovanixMath::quaternion;
using KestrovanixMath::vector;
using ZylPlacementSerialization::ZylPlacementSerializationVersion0;

// Both fields have the same type; only the tags keep position and rotation apart.
KX_SERIALIZATION_TAG(position);
KX_SERIALIZATION_TAG(rotation);

using PlacementContent =
    KestrovanixSerialization::Structure<KestrovanixSerialization::Field<position, ZylPlacementSerializationVersion0>,
                                        KestrovanixSerialization::Field<rotation, ZylPlacementSerializationVersion0>>;
using PlacementRecord = KestrovanixSerialization::Versioned<0, PlacementContent>;

vector<float, 3> toVector(const ZylPlacementSerializationVersion0& record) {
    using namespace ZylPlacementSerialization;
    return {record.get<x>(), record.get<y>(), record.get<z>()};
}

ZylPlacementSerializationVersion0 toRecord(const vector<float, 3>& v) {
    return ZylPlacementSerializationVersion0(v[0], v[1], v[2]);
}

}  // namespace

KestrovanixMath::poseP3Q<float> createPlacement(std::string_view code) {
    const KestrovanixSerialization::Bytes bytes = KestrovanixSerialization::Base64Converter::decode(std::string(code));
    const PlacementContent content = PlacementRecord::deserialize(bytes);
    const vector<float, 3> angles = toVector(content.get<rotation>());
    const quaternion<float> qY =
        KestrovanixMath::quaternionFromAxisAngle(vector<float, 3>{0.0f, 1.0f, 0.0f}, angles[1]);
    const quaternion<float> qX =
        KestrovanixMath::quaternionFromAxisAngle(vector<float, 3>{1.0f, 0.0f, 0.0f}, angles[0]);
    const quaternion<float> qZ =
        KestrovanixMath::quaternionFromAxisAngle(vector<float, 3>{0.0f, 0.0f, 1.0f}, angles[2]);
    // The angles are stored as X, Y, Z but multiplied as Y, X, Z, and quaternion products do not
    // commute. For angles {0, pi/2, 0}, qX and qZ are identities and the result is qY.
    return {toVector(content.get<position>()), (qY * qX) * qZ};
}

std::string encodePlacement(const vector<float, 3>& offset, const vector<float, 3>& angles) {
    // Six floats take 24 bytes and the version one more: 200 bits, hence 34 Base64 digits of six
    // bits.
    const KestrovanixSerialization::Bytes bytes =
        PlacementRecord::serialize(PlacementContent(toRecord(offset), toRecord(angles)));
    return KestrovanixSerialization::Base64Converter::encode(bytes);
}

}  // namespace Kestrovanix::Zyl::Tracking
