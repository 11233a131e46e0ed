/*
 * Implements the tracking library's factory calls. Placement codes are passed on to free
 * functions, cotask constructors are created as objects and returned through their interfaces, and
 * geometry settings are built from a binary record. Settings read from a device take the same path
 * as settings given as bytes, once the record has been fetched.
 */
#include "Library.h"

#include "PlacementCode.h"
#include "cotasks/CotaskConstructors.h"

#include <kestrovanix/calibration/ZylGeometrySettingsSerialization.h>
#include <kestrovanix/geometrysettings/ZylGeometrySettingsInterfaced.h>

#include <vector>

namespace Kestrovanix::Zyl::Tracking {

namespace {

constexpr std::string_view geometrySettingsProperty = "sys/GeometrySettings.b";

}  // namespace

void Library::createPlacement(std::string_view code, KestrovanixMath::poseP3Q<float>& placement) {
    // The namespace has to be written out, as the plain name would find this member instead of the
    // free function.
    placement = Tracking::createPlacement(code);
}

void Library::encodePlacement(const KestrovanixMath::vector<float, 3>& position,
                              const KestrovanixMath::vector<float, 3>& rotation, std::string& code) {
    code = Tracking::encodePlacement(position, rotation);
}

void Library::createTrackingCotaskConstructor(ITrackingCotaskConstructor& constructor) {
    constructor = InterfaceContract::ObjectPtr<CotaskConstructorInterfaceImplementation<TrackingCotask2>>::create()
                      .as<ITrackingCotaskConstructor>();
}

void Library::createTrackingDataCotaskConstructor(ITrackingDataCotaskConstructor& constructor) {
    constructor = InterfaceContract::ObjectPtr<TrackingDataCotaskConstructorInterfaceImplementation>::create()
                      .as<ITrackingDataCotaskConstructor>();
}

GeometrySettings::IGeometrySettings Library::createGeometrySettingsFromBytes(std::span<const std::uint8_t> bytes) {
    const GeometrySettings::GeometrySettings values = GeometrySettings::deserializeGeometrySettings(bytes);
    return InterfaceContract::ObjectPtr<GeometrySettings::ZylGeometrySettingsInterfaced>::create(values)
        .as<GeometrySettings::IGeometrySettings>();
}

void Library::createGeometrySettingsFromBytes(std::span<const std::uint8_t> bytes,
                                              GeometrySettings::IGeometrySettings& settings) {
    // The caller's object is assigned after the record has been read, so a reader error leaves it
    // unchanged.
    settings = createGeometrySettingsFromBytes(bytes);
}

void Library::createGeometrySettingsFromZyl(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                            GeometrySettings::IGeometrySettings& settings) {
    std::vector<std::uint8_t> record;
    // Fills the local record, which may be dropped afterwards because the settings are built from
    // the deserialized values.
    network.nodeGetBinaryProperty(node, geometrySettingsProperty, record);
    settings = createGeometrySettingsFromBytes(record);
}

}  // namespace Kestrovanix::Zyl::Tracking
