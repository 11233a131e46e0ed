/*
 * Lays out a record of two fields, a kind string followed by a byte vector, as version 0 of a
 * versioned structure.
 */
#pragma once
// The older environment record: a kind text and that kind's record bytes.

#include <kestrovanix/serialization/Serialization.h>

namespace ZylEnvironmentSerialization {

// Tags name the fields for get<>, so code reaches a field by its tag and not by its position.
KX_SERIALIZATION_TAG(kind);
KX_SERIALIZATION_TAG(data);

using ZylEnvironmentSerializationVersion0 = KestrovanixSerialization::Structure<
    KestrovanixSerialization::Field<kind, KestrovanixSerialization::String>,
    KestrovanixSerialization::Field<data,
                                    KestrovanixSerialization::Vector<KestrovanixSerialization::Pod<unsigned char>>>>;

using ZylEnvironmentSerialization =
    KestrovanixSerialization::Versioned<0, ZylEnvironmentSerializationVersion0,
                                        KestrovanixSerialization::DummyVersionConverter>;

}  // namespace ZylEnvironmentSerialization
