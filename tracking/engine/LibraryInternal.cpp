// The tools' face of the library object: the parts one by one, cotasks fed from recordings,
// variants side by side and tracking runs recorded into dumps.
#include "Library.h"

#include "connections/ConnectionFilter.h"
#include "connections/KdnUtils.h"
#include "cotasks/TrackingCotask2.h"
#include "cotasks/TrackingCotaskList.h"
#include "cotasks/TrackingDataCotask.h"
#include "dumps/DumpPlayer.h"
#include "dumps/PacketDump.h"
#include "dumps/PacketDumpWriterFilter.h"
#include "legacy/TrackingCotask.h"
#include "legacy/ZylTracking.h"
#include "optimizer/TrackingOptimizer.h"
#include "optimizer/TrackingOptimizerResidualCalculator.h"
#include "protocol/OpticalPointsCompression.h"
#include "standalone/StandaloneTracking.h"

#include <kestrovanix/devicenetwork/IPropertyCotask.h>

#include <fstream>
#include <string>

namespace Kestrovanix::Zyl::Tracking {

namespace {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using InterfaceContract::ObjectPtr;
namespace Codes = InterfaceContract::Codes;
namespace Filters = DeviceNetwork::CotaskPacketFilters;
namespace Tasks = DeviceNetwork::Tasks::Zyl;

// One constant serves the support query, the start of the task and the dump's header, so a dump
// names the same task that was started on the node.
constexpr InterfaceContract::InterfaceID trackingTaskId = Tasks::Tracking2::Constants::TaskID;

// Refused before anything is made, so that no empty connection reaches a splitter or filter.
void requireKnownVariant(TrackingVariant variant, const char* argument) {
    // The switch has no default: a value outside the three enumerators, such as 7 cast from an
    // integer, drops out of it to the throw. A new enumerator must be listed here and in both
    // createCotask overloads.
    switch (variant) {
        case TrackingVariant::LegacyZylTracking:
        case TrackingVariant::LegacyTrackingCotask:
        case TrackingVariant::TrackingCotask2:
            return;
    }
    // The text carries the caller's argument name and the raw number, for example "variants:
    // unknown tracking variant 7".
    throw InterfaceContract::Exception(Codes::InvalidArgument, std::string(argument) + ": unknown tracking variant " +
                                                                   std::to_string(static_cast<std::int32_t>(variant)));
}

// Builds one concrete cotask and hands out its two sides, the tracking interface and the
// connection that carries its packets. The result is true whenever it returns at all, so
// createCotask can pass it on and keep false for "no such cotask".
template <class Cotask, class... Arguments>
bool makeCotask(ITrackingCotask& cotask, IConnection& connection, Arguments&&... arguments) {
    auto object = ObjectPtr<Cotask>::create(std::forward<Arguments>(arguments)...);
    // Fetched into a local before either output is written: if create or getConnection throws, the
    // caller's cotask and connection stay as they were.
    IConnection objectConnection = object->getConnection();
    cotask = object.template as<ITrackingCotask>();
    connection = std::move(objectConnection);
    return true;
}

}  // namespace

void Library::createOpticalPointsDecompressionStream(const Tasks::Tracking::IDeviceToHost& target,
                                                     Tasks::Tracking2::IDeviceToHost& stream) {
    // Checked before the stream object is made, so a null target leaves the caller's stream
    // unchanged.
    if (!target) throw InterfaceContract::Exception(Codes::Pointer, "target: null stream target");
    stream =
        ObjectPtr<Tasks::OpticalPointsCompression::HostStream>::create(target).as<Tasks::Tracking2::IDeviceToHost>();
}

void Library::startSideBySide(const INetwork& network, NodeHandle node, const Environment::IEnvironment& environment,
                              std::span<const TrackingVariant> variants, ITrackingCotaskList& list) {
    // The copy into a vector selects the overload that returns the list. If that one throws, list
    // keeps its old value; if the node gives back no receiver, list becomes empty.
    list = startSideBySide(network, node, environment, std::vector<TrackingVariant>(variants.begin(), variants.end()));
}

void Library::startTrackingWithDump(std::string_view path, TrackingVariant variant, const INetwork& network,
                                    NodeHandle node, const Environment::IEnvironment& environment,
                                    ITrackingCotask& cotask) {
    // Assigned only once the task has been started, so a throw on the way leaves the caller's
    // cotask unchanged.
    cotask = startTrackingWithDump(std::string(path), variant, network, node, environment);
}

void Library::createDumpPlayer(std::string_view path, InterfaceContract::LongBool direction,
                               Filters::IDumpPlayer& player) {
    // LongBool is an integer in which every nonzero value means true; the comparison makes 1 and
    // -1 the same direction.
    player = ObjectPtr<Filters::DumpPlayer>::create(std::string(path), direction != 0).as<Filters::IDumpPlayer>();
}

void Library::createTrackingDataCotask(ITrackingDataCotask& cotask, IConnection& connection,
                                       const Filters::IPropertyCollection& properties,
                                       const ITrackingDataCallback& callback) {
    // Same steps as makeCotask, which cannot be used here because its output is an
    // ITrackingCotask. Both outputs are written after getConnection has succeeded.
    auto object = ObjectPtr<TrackingDataCotask>::create(properties, callback);
    IConnection objectConnection = object->getConnection();
    cotask = object.as<ITrackingDataCotask>();
    connection = std::move(objectConnection);
}

void Library::createTrackingCotask(ITrackingCotask& cotask, IConnection& connection, TrackingVariant variant,
                                   const Filters::IPropertyCollection& properties,
                                   const Environment::IEnvironment& environment) {
    createCotask(variant, cotask, connection, properties, environment);
}

void Library::filterConnection(const IConnection& connection, const Filters::IPacketFilter& filter,
                               IConnection& filtered) {
    // The qualification is needed: inside the class, the bare name finds this member first and
    // hides the free function.
    filtered = Filters::filterConnection(connection, filter);
}

void Library::createDumpWriterPacketFilter(std::string_view path, Filters::IPacketFilter& filter) {
    // This filter opens its dump from a path, unlike the one in startTrackingWithDump, which takes
    // over a stream that already holds the header.
    filter = ObjectPtr<Filters::PacketDumpWriterFilter>::create(std::string(path), true).as<Filters::IPacketFilter>();
}

void Library::createTrackingOptimizer(const Environment::IEnvironment& environment, float sphereD,
                                      ITrackingOptimizer& optimizer) {
    optimizer = ObjectPtr<TrackingOptimizer>::create(environment, sphereD).as<ITrackingOptimizer>();
}

void Library::createStandaloneTracking(const Environment::IEnvironment& environment, float sphereD,
                                       IStandaloneTracking& tracking) {
    tracking = ObjectPtr<StandaloneTracking>::create(environment, sphereD).as<IStandaloneTracking>();
}

void Library::createResidualCalculator(const OptimizerState& state, float sphereD, float opticsOffset,
                                       ITrackingOptimizerResidualCalculator& calculator) {
    calculator = ObjectPtr<TrackingOptimizerResidualCalculatorF>::create(state, sphereD, opticsOffset)
                     .as<ITrackingOptimizerResidualCalculator>();
}

// Reads the node's properties by rising index, fetching each value by its key, and keeps that
// order, in which startTrackingWithDump writes them.
std::vector<Library::Property> Library::collectAllProperties(const INetwork& network, NodeHandle node) {
    DeviceNetwork::IPropertyCotask propertyCotask;
    network.nodeStartPropertyTask(node, propertyCotask);
    std::vector<Property> properties;
    // The loop has no count to go by and ends at the first empty key: three properties take four
    // getPropertyKey calls, for indices 0 to 3.
    for (std::uint32_t index = 0;; ++index) {
        // A fresh string on each pass, so an index past the end gives an empty key even if the
        // call leaves the string alone; a key from the pass before would keep the loop running.
        std::string key;
        propertyCotask.getPropertyKey(index, key);
        if (key.empty()) break;
        std::vector<std::uint8_t> value;
        propertyCotask.getBinaryProperty(key, value);
        properties.emplace_back(std::move(key), std::move(value));
    }
    return properties;
}

// The overload for a live node: the cotask is made from the network and node. Its callers run
// requireKnownVariant first, which is why they need not look at the result.
bool Library::createCotask(TrackingVariant variant, ITrackingCotask& cotask, IConnection& connection,
                           const INetwork& network, NodeHandle node, const Environment::IEnvironment& environment) {
    switch (variant) {
        case TrackingVariant::LegacyZylTracking:
            return makeCotask<Legacy::ZylTracking>(cotask, connection, network, node, environment);
        case TrackingVariant::LegacyTrackingCotask:
            return makeCotask<Legacy::TrackingCotask>(cotask, connection, network, node, environment);
        case TrackingVariant::TrackingCotask2:
            return makeCotask<TrackingCotask2>(cotask, connection, network, node, environment);
    }
    return false;
}

// The overload for recordings: the given properties stand in for the network and node. When it
// returns false, neither cotask nor connection has been written.
bool Library::createCotask(TrackingVariant variant, ITrackingCotask& cotask, IConnection& connection,
                           const Filters::IPropertyCollection& properties,
                           const Environment::IEnvironment& environment) {
    switch (variant) {
        case TrackingVariant::TrackingCotask2:
            return makeCotask<TrackingCotask2>(cotask, connection, properties, environment);
        case TrackingVariant::LegacyTrackingCotask:
            return makeCotask<Legacy::TrackingCotask>(cotask, connection, properties, environment);
        // This variant is made only from a network and node, so here it ends in false like an
        // unknown value. The case is spelled out so that the switch still names every enumerator.
        case TrackingVariant::LegacyZylTracking:
            break;
    }
    return false;
}

// Makes one cotask for each variant, joins their connections and starts a single task on the node
// for the whole group. A variant listed twice gets two separate cotasks.
ITrackingCotaskList Library::startSideBySide(const INetwork& network, NodeHandle node,
                                             const Environment::IEnvironment& environment,
                                             const std::vector<TrackingVariant>& variants) {
    if (variants.empty()) throw InterfaceContract::Exception(Codes::Fail, "variants: must be non-emty");
    // The whole list is checked before the first cotask is made: a known variant followed by an
    // unknown one creates nothing.
    for (const TrackingVariant variant : variants) requireKnownVariant(variant, "variants");
    // The two vectors run parallel to variants. Order matters, since splitConnection lets only the
    // packets of connections[0] reach the device: the first variant drives it and the others just
    // listen.
    std::vector<ITrackingCotask> cotasks(variants.size());
    std::vector<IConnection> connections(variants.size());
    for (std::size_t i = 0; i < variants.size(); ++i) {
        createCotask(variants[i], cotasks[i], connections[i], network, node, environment);
    }
    const IConnection joined = KdnUtils::splitConnection(connections);
    IDataReceiver downstream;
    network.nodeStartTask(node, trackingTaskId, joined, downstream);
    // Without a receiver there is nothing to send to, so the result is an empty list and the
    // cotasks are let go with the locals.
    if (!downstream) return {};
    // The split connection passes this receiver to the first cotask only; the others keep the one
    // that drops their packets.
    joined.setDataReceiver(downstream);
    return ObjectPtr<TrackingCotaskList>::create(std::move(cotasks)).as<ITrackingCotaskList>();
}

// Writes the dump's header, then starts the cotask with a recording filter between it and the
// device.
ITrackingCotask Library::startTrackingWithDump(const std::string& path, TrackingVariant variant,
                                               const INetwork& network, NodeHandle node,
                                               const Environment::IEnvironment& environment) {
    requireKnownVariant(variant, "variant");
    InterfaceContract::LongBool supported = 0;
    network.nodeIsTaskSupported(node, trackingTaskId, supported);
    // The variant, the task support and the properties are all dealt with before the file is
    // opened, because opening truncates it: a failure up to there leaves an earlier dump at this
    // path intact.
    if (!supported) throw InterfaceContract::Exception(Codes::Fail, "node: does not support tracking task");
    const std::vector<Property> properties = collectAllProperties(network, node);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    Filters::PacketDumpWriter writer(file, false);
    // The header's order is fixed: task id, number of properties, then the pairs. With two
    // properties that is id, 2, key, value, key, value.
    writer.writeTaskId(trackingTaskId);
    writer.writePropertyCount(properties.size());
    for (const auto& [key, value] : properties) writer.writeProperty(key, value);

    ITrackingCotask cotask;
    IConnection connection;
    createCotask(variant, cotask, connection, network, node, environment);
    // The stream moves into the filter, so the packets follow the header in the same file. All
    // header writes must therefore come before this line.
    const auto filter =
        ObjectPtr<Filters::PacketDumpWriterFilter>::create(std::move(file), false).as<Filters::IPacketFilter>();
    const IConnection filtered = Filters::filterConnection(connection, filter);
    IDataReceiver downstream;
    // The node is given the filtered connection, not the cotask's own; otherwise the device's
    // packets would pass by the dump.
    network.nodeStartTask(node, trackingTaskId, filtered, downstream);
    // Set on the device side of the filter, this becomes the receiver for the cotask's packets
    // once the filter has seen them.
    filtered.setDataReceiver(downstream);
    return cotask;
}

}  // namespace Kestrovanix::Zyl::Tracking
