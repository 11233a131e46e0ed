/*
 * Feeds arbitrary bytes to the record readers and checks that whatever they accept survives being
 * written and read again. The bytes are tried first as raw records and then, if they decode as
 * Base64, as the records inside that text. A refusal by exception counts as consistent; only a
 * changed round trip gives false.
 */
#include "FuzzEntry.h"

#include "LayoutRecord.h"
#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"
#include "kestrovanix/calibration/ZylPlacementSerialization.h"
#include "kestrovanix/serialization/Serialization.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using namespace KestrovanixSerialization;
using namespace Kestrovanix::Zyl::GeometrySettings;
using Kestrovanix::Zyl::Tracking::ZylPlacementSerialization::ZylPlacementSerializationVersion0;

KX_SERIALIZATION_TAG(position);
KX_SERIALIZATION_TAG(rotation);
using PlacementRecord = Versioned<0, Structure<Field<position, ZylPlacementSerializationVersion0>,
                                               Field<rotation, ZylPlacementSerializationVersion0>>>;

// Written bytes are compared, not values: NaN never equals itself.
template <class Record>
bool recordRoundTrips(std::span<const std::uint8_t> bytes) {
    Bytes written;
    try {
        written = Record::serialize(Record::deserialize(bytes));
    } catch (const std::runtime_error&) {
        return true;
    }
    // This second read stands outside the try on purpose of the check: bytes the writer produced
    // must be readable, so a throw here escapes instead of passing as a refusal.
    return Record::serialize(Record::deserialize(written)) == written;
}

bool calibrationRoundTrips(std::span<const std::uint8_t> bytes) {
    Bytes written;
    try {
        written = serializeGeometrySettings(deserializeGeometrySettings(bytes));
    } catch (const std::runtime_error&) {
        return true;
    } catch (const std::invalid_argument&) {
        return true;
    }
    // The content is copied through unchanged, whatever spelling the version had.
    std::uint64_t version = 0;
    const std::size_t versionSize = UVarint<>::deserialize(version, bytes.data(), bytes.data() + bytes.size());
    // The written version takes one byte, but the input's may take more. With a two-byte version,
    // the written record from its second byte is compared with the input from its third.
    return written.size() == ZylGeometrySettingsSerialization::RecordSize &&
           std::equal(written.begin() + 1, written.end(), bytes.begin() + static_cast<std::ptrdiff_t>(versionSize));
}

bool recordsRoundTrip(std::span<const std::uint8_t> bytes) {
    return calibrationRoundTrips(bytes) && recordRoundTrips<PlacementRecord>(bytes) &&
           recordRoundTrips<LayoutRecord::Record>(bytes);
}

}  // namespace

bool fuzzRecordReaders(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    bool consistent = recordsRoundTrip(bytes);

    // Codes arrive as Base64 text: decode, then read the records from what it gave.
    Bytes decoded;
    try {
        decoded = Base64Converter::decode(std::string(bytes.begin(), bytes.end()));
    } catch (const std::runtime_error&) {
        // Text that is not Base64 is no failure, but the raw result found above still counts.
        return consistent;
    }
    // The decoded bytes are compared, not the text, so differently spelled text for the same bytes
    // is accepted.
    consistent = consistent && Base64Converter::decode(Base64Converter::encode(decoded)) == decoded;
    return consistent && recordsRoundTrip(decoded);
}
