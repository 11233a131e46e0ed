#pragma once

#include <kestrovanix/tracking/ILibrary.h>
#include <kestrovanix/tracking/ILibraryInternal.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

    void createOpticalPointsDecompressionStream(const DeviceNetwork::Tasks::Zyl::Tracking::IDeviceToHost& target,
                                                DeviceNetwork::Tasks::Zyl::Tracking2::IDeviceToHost& stream);
    void startSideBySide(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                         const Environment::IEnvironment& environment, std::span<const TrackingVariant> variants,
                         ITrackingCotaskList& list);
    void startTrackingWithDump(std::string_view path, TrackingVariant variant, const DeviceNetwork::INetwork& network,
                               DeviceNetwork::NodeHandle node, const Environment::IEnvironment& environment,
                               ITrackingCotask& cotask);
    void createDumpPlayer(std::string_view path, InterfaceContract::LongBool direction,
                          DeviceNetwork::CotaskPacketFilters::IDumpPlayer& player);
    void createTrackingDataCotask(ITrackingDataCotask& cotask, DeviceNetwork::Interop::IConnection& connection,
                                  const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                                  const ITrackingDataCallback& callback);
    void createTrackingCotask(ITrackingCotask& cotask, DeviceNetwork::Interop::IConnection& connection,
                              TrackingVariant variant,
                              const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                              const Environment::IEnvironment& environment);
    void filterConnection(const DeviceNetwork::Interop::IConnection& connection,
                          const DeviceNetwork::CotaskPacketFilters::IPacketFilter& filter,
                          DeviceNetwork::Interop::IConnection& filtered);
    void createDumpWriterPacketFilter(std::string_view path, DeviceNetwork::CotaskPacketFilters::IPacketFilter& filter);
    void createTrackingOptimizer(const Environment::IEnvironment& environment, float sphereD,
                                 ITrackingOptimizer& optimizer);
    void createStandaloneTracking(const Environment::IEnvironment& environment, float sphereD,
                                  IStandaloneTracking& tracking);
    void createResidualCalculator(const OptimizerState& state, float sphereD, float opticsOffset,
                                  ITrackingOptimizerResidualCalculator& calculator);

    // A new calibration object of a record; throws the record reader's error.
    static GeometrySettings::IGeometrySettings createGeometrySettingsFromBytes(std::span<const std::uint8_t> bytes);

    using Property = std::pair<std::string, std::vector<std::uint8_t>>;

    // The node's properties in its order, read through a property cotask released afterwards.
    static std::vector<Property> collectAllProperties(const DeviceNetwork::INetwork& network,
                                                      DeviceNetwork::NodeHandle node);

    // The cotask of the variant and its connection; the task is not started. The network
    // form makes variants 0, 1 and 2, the recorded form 1 and 2; for any other variant both
    // outs stay as they were and false comes back.
    static bool createCotask(TrackingVariant variant, ITrackingCotask& cotask,
                             DeviceNetwork::Interop::IConnection& connection, const DeviceNetwork::INetwork& network,
                             DeviceNetwork::NodeHandle node, const Environment::IEnvironment& environment);
    static bool createCotask(TrackingVariant variant, ITrackingCotask& cotask,
                             DeviceNetwork::Interop::IConnection& connection,
                             const DeviceNetwork::CotaskPacketFilters::IPropertyCollection& properties,
                             const Environment::IEnvironment& environment);

    // Empty when the node gives no task.
    static ITrackingCotaskList startSideBySide(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                               const Environment::IEnvironment& environment,
                                               const std::vector<TrackingVariant>& variants);
    static ITrackingCotask startTrackingWithDump(const std::string& path, TrackingVariant variant,
                                                 const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                                                 const Environment::IEnvironment& environment);
};

}  // namespace Kestrovanix::Zyl::Tracking
