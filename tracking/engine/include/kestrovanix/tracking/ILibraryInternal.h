#pragma once

#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/geometrysettings/IGeometrySettings.h>
#include <kestrovanix/tracking/IStandaloneTracking.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/ITrackingDataCotask.h>
#include <kestrovanix/tracking/ITrackingOptimizer.h>
#include <kestrovanix/tracking/ITrackingOptimizerResidualCalculator.h>
#include <kestrovanix/tracking/OptimizerState.h>
#include <kestrovanix/tracking/PacketFilters.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>
#include <kestrovanix/tracking/TrackingVariant.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// The tracking library object's second face, for tools. Interface arguments are borrowed for
// the call; an out-reference receives one reference, and only on success: on failure it stays
// as it was and whatever was made on the way is released. Failures of the network, the
// property cotask, the splitter, the filters and the created objects come back with their
// code and message.
//  - createGeometrySettingsFromBytes(record, out): a calibration object of a 3537-byte record.
//  - createGeometrySettingsFromZyl(network, node, out): the same from the node's property
//    "sys/GeometrySettings.b".
//  - createOpticalPointsDecompressionStream(target, out): a stream that decompresses the
//    tracker's image points into target (an empty target: 0x80004003).
//  - startSideBySide(network, node, environment, variants, out): one tracking task on the
//    node feeding a cotask of each variant, in the order given; only the first one's exposure
//    commands reach the tracker. A node that gives no task gives 0 and an empty out.
//  - startTrackingWithDump(path, variant, network, node, environment, out): a tracking task
//    whose traffic is recorded, after the node's properties, into a packet dump at path.
//  - createDumpPlayer(path, direction, out): replays the packets of the recorded direction.
//  - createTrackingDataCotask(out cotask, out connection, properties, callback): a raw-data
//    cotask of recorded properties and its connection; no task is started.
//  - createTrackingCotask(out cotask, out connection, variant, properties, environment): the
//    same for variants 1 and 2; any other variant gives 0 and leaves both as they were.
//  - filterConnection(connection, filter, out): connection with filter in its path.
//  - createDumpWriterPacketFilter(path, out): a filter that appends what passes to the dump
//    at path, device packets with direction bit 1.
//  - createTrackingOptimizer, createStandaloneTracking(environment, sphereD, out) and
//    createResidualCalculator(state, sphereD, opticsOffset, out): the tracking parts alone.
// Variants other than 0, 1 and 2 in startSideBySide and startTrackingWithDump fail with
// 0x80070057 before anything is created.
KX_INTERFACE(ILibraryInternal, InterfaceContract::IInterface, "bc4c4986-aee9-48c7-84bd-1c1cc5924a9f",
             (createGeometrySettingsFromBytes, InArray<std::uint8_t>, OutItf<GeometrySettings::IGeometrySettings>),
             (createGeometrySettingsFromZyl, InItf<DeviceNetwork::INetwork>, In<DeviceNetwork::NodeHandle>,
              OutItf<GeometrySettings::IGeometrySettings>),
             (createOpticalPointsDecompressionStream, InItf<DeviceNetwork::Tasks::Zyl::Tracking::IDeviceToHost>,
              OutItf<DeviceNetwork::Tasks::Zyl::Tracking2::IDeviceToHost>),
             (startSideBySide, InItf<DeviceNetwork::INetwork>, In<DeviceNetwork::NodeHandle>,
              InItf<Environment::IEnvironment>, InArray<TrackingVariant>, OutItf<ITrackingCotaskList>),
             (startTrackingWithDump, InString, In<TrackingVariant>, InItf<DeviceNetwork::INetwork>,
              In<DeviceNetwork::NodeHandle>, InItf<Environment::IEnvironment>, OutItf<ITrackingCotask>),
             (createDumpPlayer, InString, In<InterfaceContract::LongBool>,
              OutItf<DeviceNetwork::CotaskPacketFilters::IDumpPlayer>),
             (createTrackingDataCotask, OutItf<ITrackingDataCotask>, OutItf<DeviceNetwork::Interop::IConnection>,
              InItf<DeviceNetwork::CotaskPacketFilters::IPropertyCollection>, InItf<ITrackingDataCallback>),
             (createTrackingCotask, InOutItf<ITrackingCotask>, InOutItf<DeviceNetwork::Interop::IConnection>,
              In<TrackingVariant>, InItf<DeviceNetwork::CotaskPacketFilters::IPropertyCollection>,
              InItf<Environment::IEnvironment>),
             (filterConnection, InItf<DeviceNetwork::Interop::IConnection>,
              InItf<DeviceNetwork::CotaskPacketFilters::IPacketFilter>, OutItf<DeviceNetwork::Interop::IConnection>),
             (createDumpWriterPacketFilter, InString, OutItf<DeviceNetwork::CotaskPacketFilters::IPacketFilter>),
             (createTrackingOptimizer, InItf<Environment::IEnvironment>, In<float>, OutItf<ITrackingOptimizer>),
             (createStandaloneTracking, InItf<Environment::IEnvironment>, In<float>, OutItf<IStandaloneTracking>),
             (createResidualCalculator, InRef<OptimizerState>, In<float>, In<float>,
              OutItf<ITrackingOptimizerResidualCalculator>));

static_assert(sizeof(ILibraryInternal::Table) == 16 * sizeof(void*));

}  // namespace Kestrovanix::Zyl::Tracking
