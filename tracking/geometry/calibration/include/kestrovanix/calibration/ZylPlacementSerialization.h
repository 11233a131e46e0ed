#pragma once

#include "kestrovanix/serialization/Serialization.h"

namespace Kestrovanix::Zyl::Tracking::ZylPlacementSerialization {

KX_SERIALIZATION_TAG(x);
KX_SERIALIZATION_TAG(y);
KX_SERIALIZATION_TAG(z);

// Three floats, 12 bytes; the placement code writes one for the position and one for the
// rotation behind its version number.
using ZylPlacementSerializationVersion0 =
    KestrovanixSerialization::Structure<KestrovanixSerialization::Field<x, KestrovanixSerialization::Pod<float>>,
                                        KestrovanixSerialization::Field<y, KestrovanixSerialization::Pod<float>>,
                                        KestrovanixSerialization::Field<z, KestrovanixSerialization::Pod<float>>>;

}  // namespace Kestrovanix::Zyl::Tracking::ZylPlacementSerialization
