/*
 * Pins the binary record format: a version number, then 442 doubles in a fixed order, 3537 bytes
 * in the usual one-byte-version form. Most tests start from distinctRecord, decode it, and compare
 * the result with the raw bytes or with doubles picked out at literal offsets, so a moved field
 * shows up. The others feed altered versions, lengths and trailing bytes and check the exact error
 * text or the values read.
 */
#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

#include <kestrovanix/testsupport/Failure.h>
#include "CalibrationFixture.h"

#include <gtest/gtest.h>

using namespace Kestrovanix::Zyl::GeometrySettings;
using namespace Kestrovanix::Zyl::GeometrySettings::ZylGeometrySettingsSerialization;
using KestrovanixSerialization::Bytes;

namespace {

// Copies the bytes because the one-byte version leaves the doubles at odd, unaligned offsets.
// There is no bounds check: offset + 8 must not exceed the record size.
double valueAt(const Bytes& record, std::size_t offset) {
    double value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

std::string readError(const Bytes& bytes) {
    return KxTest::thrownText<std::exception>([&] { deserializeGeometrySettings(bytes); });
}

}  // namespace

TEST(ZylGeometrySettingsRecord, RoundTripsByteForByteWithNanPayloads) {
    const Bytes record = distinctRecord();
    ASSERT_EQ(record.size(), RecordSize);
    // Compares bytes, not doubles: a NaN is unequal to itself, and a changed payload or zero sign
    // would go unnoticed.
    EXPECT_EQ(serializeGeometrySettings(deserializeGeometrySettings(record)), record);
}

TEST(ZylGeometrySettingsRecord, NamedValuesSitAtTheirRecordOffsets) {
    const Bytes record = distinctRecord();
    const auto values = deserializeGeometrySettings(record);
    const auto array = values.toArray();
    // Value i starts at byte 1 + 8 * i, so index 394 lies at 3153. Indices 5 and 6 hold NaNs and
    // could not be compared with EXPECT_EQ.
    for (std::size_t index : {0u, 9u, 27u, 28u, 394u, 441u}) {
        EXPECT_EQ(array[index], valueAt(record, 1 + 8 * index)) << index;
    }
    EXPECT_EQ(values.opticsToBodyRotation.z, valueAt(record, 17));
    EXPECT_EQ(values.opticalCorrectionFunction.sensorToMiddle.principalPointX, valueAt(record, 25));
    EXPECT_EQ(values.opticalCorrectionFunction.sensorToMiddle.diameterOffsetY8, valueAt(record, 113));
    EXPECT_EQ(values.opticalCorrectionFunction.sensorToMiddle.activeControlPoints[11], valueAt(record, 209));
    EXPECT_EQ(values.opticalCorrectionFunction.middleToRay.sphereD, valueAt(record, 217));
    EXPECT_EQ(values.opticalCorrectionMesh.a[0], valueAt(record, 225));
    EXPECT_EQ(values.opticalCorrectionMesh.a[365], valueAt(record, 3145));
    EXPECT_EQ(values.accelerometer.x.x.b, valueAt(record, 3153));
    // A row holds 8 values, so y.offset.k is 8 + 6 + 1 = 15 values, or 120 bytes, after the first
    // accelerometer value.
    EXPECT_EQ(values.accelerometer.y.offset.k, valueAt(record, 3153 + 120));
    EXPECT_EQ(values.gyroscope.x.x.b, valueAt(record, 3345));
    EXPECT_EQ(values.gyroscope.z.offset.k, valueAt(record, 3529));
}

TEST(ZylGeometrySettingsRecord, NestedContentIsReachableByTagPath) {
    const Bytes record = distinctRecord();
    const ZylGeometrySettingsContent content = ZylGeometrySettingsRecord::deserialize(record);
    EXPECT_EQ(content.get<opticalCorrectionFunction>().get<middleToRay>().get<sphereD>(), valueAt(record, 217));
    EXPECT_EQ(content.get<accelerometer>().get<x>().get<x>().get<b>(), valueAt(record, 3153));
    EXPECT_EQ(content.get<gyroscope>().get<z>().get<offset>().get<k>(), valueAt(record, 3529));
    EXPECT_EQ(toContent(deserializeGeometrySettings(record)).getSerializedData(),
              Bytes(record.begin() + 1, record.end()));
}

TEST(ZylGeometrySettingsRecord, ZeroRecordWithTrailingBytesReadsAsZeros) {
    Bytes record(RecordSize, 0);
    record[0] = 0x02;
    // Bytes after the last value are ignored rather than refused.
    record.insert(record.end(), 10, 0xEE);
    for (double value : deserializeGeometrySettings(record).toArray()) {
        EXPECT_EQ(value, 0.0);
    }
}

TEST(ZylGeometrySettingsRecord, TwoByteVersionShiftsTheValuesByOne) {
    Bytes record = distinctRecord();
    record[0] = 0x00;
    // The version has 7 bits per byte, low bits first, with the high bit meaning that another byte
    // follows. 0x82 0x00 is therefore still 2, the values start at offset 2, and writing returns
    // to the one-byte form.
    record.insert(record.begin(), 0x82);
    EXPECT_EQ(serializeGeometrySettings(deserializeGeometrySettings(record)), distinctRecord());
}

TEST(ZylGeometrySettingsRecord, OtherVersionsNeedAConverter) {
    // The two-byte cases decode to 3 and to 2 + 128 = 130. The extra byte in the resize keeps
    // these records long enough too, so the version alone causes the error.
    for (const Bytes& version : {Bytes{0x01}, Bytes{0x03}, Bytes{0x00}, Bytes{0x83, 0x00}, Bytes{0x82, 0x01}}) {
        Bytes record = version;
        record.resize(RecordSize + 1, 0);
        EXPECT_EQ(readError(record), "need VersionConverter implementation");
    }
}

TEST(ZylGeometrySettingsRecord, EveryProperPrefixIsRefusedWithoutReadingPastIt) {
    EXPECT_EQ(readError({}), "KestrovanixSerialization error buf != nullptr");
    const Bytes record = distinctRecord();
    for (std::size_t length = 1; length < record.size(); ++length) {
        // A buffer of exactly this length, so the address sanitizer sees any read past it.
        const Bytes prefix(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(readError(prefix),
                  "GeometrySettings record: expected at least 3537 bytes, got " + std::to_string(length));
    }
    EXPECT_THROW(deserializeGeometrySettings(Bytes(100, 0x02)), std::invalid_argument);
    // The first input ends inside the version itself; the second has a complete two-byte version,
    // which raises the required length to 2 + 3536 = 3538.
    EXPECT_EQ(readError({0x82}), "KestrovanixSerialization error record truncated: 1 bytes needed at offset 1, 0 left");
    EXPECT_EQ(readError({0x82, 0x00, 0x00}), "GeometrySettings record: expected at least 3538 bytes, got 3");
}

TEST(ZylGeometrySettingsRecord, ContentWriterReportsItsSize) {
    // With a null buffer the writer only reports the size, so a caller can ask before allocating.
    EXPECT_EQ(serialize(ZylGeometrySettingsValues<double>{}, nullptr), ContentSize);

    const Bytes record = distinctRecord();
    // The spare byte at the end must keep its 0xAA, which shows that the writer stops at
    // ContentSize.
    Bytes content(ContentSize + 1, 0xAA);
    EXPECT_EQ(serialize(deserializeGeometrySettings(record), content.data()), ContentSize);
    EXPECT_TRUE(std::equal(record.begin() + 1, record.end(), content.begin()));
    EXPECT_EQ(content.back(), 0xAA);
}

TEST(ZylGeometrySettingsValues, ConvertsToFloatValueByValue) {
    const auto values = deserializeGeometrySettings(distinctRecord());
    const auto floats = values.convertedTo<float>();
    // 27.25 and 441.25 are exact in float, so plain equality holds.
    EXPECT_EQ(floats.opticalCorrectionFunction.middleToRay.sphereD, 27.25f);
    EXPECT_EQ(floats.gyroscope.z.offset.k, 441.25f);
    EXPECT_EQ(floats.toArray()[100], static_cast<float>(values.toArray()[100]));
}
