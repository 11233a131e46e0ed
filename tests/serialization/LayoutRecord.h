#pragma once

#include <kestrovanix/pillars/PillarsSerialization.h>

// The pillars layout record under short names: in three versions it uses every element kind
// (nested structures, a vector of structures, a vector of vectors, a string, a bool and a
// chain of version converters).
namespace LayoutRecord {

using namespace KestrovanixSerialization;
using namespace Kestrovanix::Zyl::Environment::Pillars::Serialization::Tags;
namespace Records = Kestrovanix::Zyl::Environment::Pillars::Serialization;

using Position = Records::PositionRecord;
using ItemVersion0 = Records::PillarRecord;
using Item = Records::DirectedPillarRecord;
using SchemeVersion0 = Records::SchemeRecordA;
using Scheme = Records::SchemeRecordAB;
using LayoutVersion0 = Records::ContentVersion0;
using LayoutVersion1 = Records::ContentVersion1;
using Layout = Records::ContentVersion2;
using Record = Records::SerializationVersion2;

}  // namespace LayoutRecord
