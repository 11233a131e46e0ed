/*
 * Holds the simulated tracker's named properties as raw bytes and builds the calibration records
 * among them. Entries live in a list in order of insertion, which keyAt() exposes by index, and
 * lookups search it from the front. A calibration record is one leading byte followed by doubles
 * of eight bytes each, whose positions the index constants below define. Both record builders fill
 * a list of values by these indices and pass it to recordOf().
 */
#include "kestrovanix/sim/PropertyStore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace Kestrovanix::Sim {

namespace {

// Value indices of the calibration record (record order).
constexpr size_t PrincipalPointX = 3;
constexpr size_t PrincipalPointY = 4;
constexpr size_t Scale = 5;
constexpr size_t TermoScaleR2 = 6;
constexpr size_t DiameterOffsets = 7;  // 8 values
constexpr size_t ControlPoints = 15;   // 12 values
constexpr size_t SphereD = 27;
constexpr size_t Mesh = 28;  // 366 values
// The blocks adjoin: 28 + 366 = 394 is where Accelerometer begins, and 394 + 24 = 418 is where
// Gyroscope does. A changed length shifts all that follows.
constexpr size_t MeshCount = 366;
constexpr size_t Accelerometer = 394;  // 24 values
// The last index used is 441, so CalibrationValueCount must be at least 442.
constexpr size_t Gyroscope = 418;      // 24 values

void putDouble(Bytes& out, double v) {
    putU64(out, std::bit_cast<uint64_t>(v));
}

// Inertial block: rows x, y, z of {x, y, z, offset}, each a (b, k) pair; M = identity.
void fillInertial(std::vector<double>& values, size_t first, double offsetScale) {
    for (size_t row = 0; row < 3; ++row) {
        for (size_t column = 0; column < 4; ++column) {
            // Two values per cell, four cells per row: row 1, column 2 lies at first + (4 + 2) * 2
            // = first + 12.
            const size_t at = first + (row * 4 + column) * 2;
            const bool diagonal = row == column;
            // The offset grows with the row: a scale of 0.02 gives 0.02, 0.04 and 0.06.
            values[at] = column == 3 ? offsetScale * static_cast<double>(row + 1) : diagonal ? 1.0 : 0.001;
            values[at + 1] = column == 3 ? 1e-5 : 1e-6;
        }
    }
}

Bytes recordOf(const std::vector<double>& values) {
    // Braces make this one byte of value 2; parentheses would make two zero bytes.
    Bytes record{2};
    record.reserve(CalibrationRecordSize);
    for (double v : values) putDouble(record, v);
    return record;
}

}  // namespace

PropertyStore PropertyStore::trackerDefaults() {
    PropertyStore store;
    store.set("sys/GeometrySettings.b", makeCalibrationRecord());
    store.set("sys/MaximumViewAngle.b", floatBytes(1.2217305f));  // 70 degrees, radians
    store.set("usr/Camera/Exposure", textBytes("150"));
    store.set("sys/MCU/Temperature", textBytes("41.5"));
    return store;
}

// Replacing a value keeps the entry's place, so indices used with keyAt() stay valid; a new key
// goes to the end.
void PropertyStore::set(const std::string& key, Bytes value) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
        it->second = std::move(value);
    } else {
        entries_.emplace_back(key, std::move(value));
    }
}

std::optional<Bytes> PropertyStore::get(const std::string& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool PropertyStore::erase(const std::string& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    // Later entries move down by one, so someone stepping through keyAt() must not advance after
    // erasing the current key.
    entries_.erase(it);
    return true;
}

std::string PropertyStore::keyAt(size_t index) const {
    return index < entries_.size() ? entries_[index].first : "";
}

Bytes makeCalibrationRecord() {
    std::vector<double> values(CalibrationValueCount, 0.0);
    values[0] = 0.012;  // optics-to-body rotation vector, radians
    values[1] = -0.021;
    values[2] = 0.004;
    values[PrincipalPointX] = 321.75;
    values[PrincipalPointY] = 238.5;
    values[Scale] = 277.0;
    values[TermoScaleR2] = 1.5e-5;
    // Signs alternate while the size halves: 0.001, -0.0005, 0.00025 and so on.
    for (size_t i = 0; i < 8; ++i) values[DiameterOffsets + i] = (i % 2 == 0 ? 1.0 : -1.0) * 1e-3 / double(1 << i);
    for (size_t i = 0; i < 12; ++i) values[ControlPoints + i] = 0.002 * std::sin(0.5 * double(i));
    values[SphereD] = 0.5735764363510461;  // sin(35 degrees)
    for (size_t i = 0; i < MeshCount; ++i) values[Mesh + i] = 1e-4 * std::cos(0.1 * double(i));
    fillInertial(values, Accelerometer, 0.02);
    fillInertial(values, Gyroscope, 0.001);
    return recordOf(values);
}

Bytes makeZeroDistortionCalibrationRecord() {
    std::vector<double> values(CalibrationValueCount, 0.0);
    values[PrincipalPointX] = 320.0;
    values[PrincipalPointY] = 240.0;
    values[Scale] = 277.0;
    values[SphereD] = ZeroDistortionSphereD;
    for (const size_t block : {Accelerometer, Gyroscope}) {
        // Sets the first value of the diagonal cells, at offsets 0, 10 and 20 of the block; the
        // other inertial values stay zero.
        for (size_t row = 0; row < 3; ++row) values[block + (row * 4 + row) * 2] = 1.0;
    }
    return recordOf(values);
}

double calibrationValue(ByteView record, size_t index) {
    // Longer records are accepted and their extra bytes ignored.
    if (record.size() < CalibrationRecordSize || index >= CalibrationValueCount) {
        throw std::out_of_range("calibration value " + std::to_string(index) + " outside a record of " +
                                std::to_string(record.size()) + " bytes");
    }
    // The 1 skips the leading byte: value 3 starts at byte 25.
    return std::bit_cast<double>(getU64(record, 1 + 8 * index));
}

// Stores the bit pattern of the float, not its text, unlike textBytes(), which adds no terminating
// zero.
Bytes floatBytes(float value) {
    Bytes out;
    putU32(out, std::bit_cast<uint32_t>(value));
    return out;
}

Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace Kestrovanix::Sim
