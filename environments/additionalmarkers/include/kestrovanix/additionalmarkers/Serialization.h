#pragma once
// The record of an additional-markers environment, the content of its data text. The
// plug-in only reads it.

#include <kestrovanix/serialization/Serialization.h>

namespace Kestrovanix::Zyl::Environment::AdditionalMarkers::Serialization {

KX_SERIALIZATION_TAG(x);
KX_SERIALIZATION_TAG(y);
KX_SERIALIZATION_TAG(z);
KX_SERIALIZATION_TAG(additionalMarkers);
KX_SERIALIZATION_TAG(underlyingEnvironmentBase64);

// A marker in world coordinates, metres.
using Marker =
    KestrovanixSerialization::Structure<KestrovanixSerialization::Field<x, KestrovanixSerialization::Pod<float>>,
                                        KestrovanixSerialization::Field<y, KestrovanixSerialization::Pod<float>>,
                                        KestrovanixSerialization::Field<z, KestrovanixSerialization::Pod<float>>>;

// The underlying environment is held as its whole environment code, name included.
using SerializationVersion0 = KestrovanixSerialization::Structure<
    KestrovanixSerialization::Field<additionalMarkers, KestrovanixSerialization::Vector<Marker>>,
    KestrovanixSerialization::Field<underlyingEnvironmentBase64, KestrovanixSerialization::String>>;

using Record = KestrovanixSerialization::Versioned<0, SerializationVersion0>;

}  // namespace Kestrovanix::Zyl::Environment::AdditionalMarkers::Serialization
