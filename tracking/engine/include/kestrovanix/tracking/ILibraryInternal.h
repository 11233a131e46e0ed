#pragma once

#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/geometrysettings/IGeometrySettings.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// The tracking library object's second face, for tools.
//  - createGeometrySettingsFromBytes(record, out): a calibration object of a 3537-byte record.
//  - createGeometrySettingsFromZyl(network, node, out): the same from the node's property
//    "sys/GeometrySettings.b"; the network is borrowed for the call. A failed read fails with
//    the network's code and message.
// out receives one reference, and only on success.
KX_INTERFACE(ILibraryInternal, InterfaceContract::IInterface, "bc4c4986-aee9-48c7-84bd-1c1cc5924a9f",
             (createGeometrySettingsFromBytes, InArray<std::uint8_t>, OutItf<GeometrySettings::IGeometrySettings>),
             (createGeometrySettingsFromZyl, InItf<DeviceNetwork::INetwork>, In<DeviceNetwork::NodeHandle>,
              OutItf<GeometrySettings::IGeometrySettings>));

}  // namespace Kestrovanix::Zyl::Tracking
