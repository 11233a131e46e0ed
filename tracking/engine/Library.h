#pragma once

#include <kestrovanix/tracking/ILibrary.h>
#include <kestrovanix/tracking/ILibraryInternal.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Kestrovanix::Zyl::Tracking {

// The tracking library object: no state beyond its reference count, one per
// getLibraryInterface call. What it hands out holds no reference to it.
class Library
    : public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary, ILibraryInternal> {
public:
    void createPlacement(std::string_view code, KestrovanixMath::poseP3Q<float>& placement);
    void encodePlacement(const KestrovanixMath::vector<float, 3>& position,
                         const KestrovanixMath::vector<float, 3>& rotation, std::string& code);
    void createTrackingCotaskConstructor(ITrackingCotaskConstructor& constructor);
    void createTrackingDataCotaskConstructor(ITrackingDataCotaskConstructor& constructor);

    void createGeometrySettingsFromBytes(std::span<const std::uint8_t> bytes,
                                         GeometrySettings::IGeometrySettings& settings);
    void createGeometrySettingsFromZyl(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                       GeometrySettings::IGeometrySettings& settings);

    // A new calibration object of a record; throws the record reader's error.
    static GeometrySettings::IGeometrySettings createGeometrySettingsFromBytes(std::span<const std::uint8_t> bytes);
};

}  // namespace Kestrovanix::Zyl::Tracking
