#pragma once
// The node's properties, in the order the device enumerates them.

#include "kestrovanix/sim/Wire.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrovanix::Sim {

class PropertyStore {
public:
    // A tracker's usual properties: calibration record, maximum view angle, exposure, MCU temperature.
    static PropertyStore trackerDefaults();

    // Replaces the value in place, or appends a new key at the end.
    void set(const std::string& key, Bytes value);
    std::optional<Bytes> get(const std::string& key) const;
    bool erase(const std::string& key);
    // The key at index in enumeration order; empty when there is none.
    std::string keyAt(size_t index) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, Bytes>> entries_;
};

constexpr size_t CalibrationRecordSize = 3537;
constexpr size_t CalibrationValueCount = 442;

// Version byte 2 then 442 little-endian doubles of a plausible calibration (identity
// inertial corrections, small optical corrections).
Bytes makeCalibrationRecord();
// A camera without distortion: principal point (320, 240), scale 277, sphere parameter
// ZeroDistortionSphereD, no offsets, spline, mesh or optics-to-body rotation; identity inertial
// matrices, zero offsets, nothing temperature-dependent. A pixel (320 + 277 m.x, 240 - 277 m.y)
// has the middle-plane point m.
Bytes makeZeroDistortionCalibrationRecord();
constexpr double ZeroDistortionSphereD = 0.5735764;
// The value at index i (0..441) of a calibration record.
double calibrationValue(ByteView record, size_t index);

Bytes floatBytes(float value);
Bytes textBytes(std::string_view text);

}  // namespace Kestrovanix::Sim
