/*
 * Adapts the generic cotask constructor to the contract interfaces. One template forwards the node
 * queries and the start to it; its parameters choose the cotask class, the task id, the interface
 * answered and the type of the start argument. The aliases at the end fix these for tracking
 * cotasks, started with an environment, and for the data cotask, started with a callback.
 */
#pragma once
// The cotask constructors the library hands out: the generic device-network constructor for
// the tracking task, answering a contract interface whose startTask makes one kind of cotask.
// No state; any thread.

#include "cotasks/TrackingCotask2.h"
#include "cotasks/TrackingDataCotask.h"

#include <kestrovanix/devicenetwork/CotaskConstructor.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/ITrackingDataCotask.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <vector>

namespace Kestrovanix::Zyl::Tracking {

struct CotaskDescriptor {
    static constexpr InterfaceContract::InterfaceID TaskID = DeviceNetwork::Tasks::Zyl::Tracking2::Constants::TaskID;
};
// Inherits the same TaskID, so the data cotask is offered on the same nodes as the tracking
// cotasks.
struct TrackingDataCotaskDescriptor : CotaskDescriptor {};

// ConstructorInterface's startTask(network, node, argument, out ResultInterface) makes a
// CotaskType(network, node, argument).
template <class CotaskType, class Descriptor, class ConstructorInterface, class ResultInterface, class Argument>
class CotaskConstructorImplementation final
    : public InterfaceContract::Implements<
          CotaskConstructorImplementation<CotaskType, Descriptor, ConstructorInterface, ResultInterface, Argument>,
          InterfaceContract::InterfacedObject, ConstructorInterface> {
    using Generic = DeviceNetwork::Client::CotaskConstructor<Descriptor, CotaskType>;

public:
    void isSupported(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                     InterfaceContract::LongBool& supported) const {
        Generic::isSupported(network, node, supported);
    }
    void findSupportedNodes(const DeviceNetwork::INetwork& network,
                            std::vector<DeviceNetwork::NodeHandle>& nodes) const {
        Generic::findSupportedNodes(network, nodes);
    }
    void startTask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node, const Argument& argument,
                   ResultInterface& cotask) const {
        // The generic call returns the concrete cotask type, which is converted to the contract
        // interface here. If it throws, the caller's cotask is not written.
        cotask = Generic::startTaskNative(network, node, argument).template as<ResultInterface>();
    }
};

// Leaves only the cotask class open: with TrackingCotask2, startTask makes a
// TrackingCotask2(network, node, environment) and answers it as ITrackingCotask.
template <class CotaskType>
using CotaskConstructorInterfaceImplementation =
    CotaskConstructorImplementation<CotaskType, CotaskDescriptor, ITrackingCotaskConstructor, ITrackingCotask,
                                    Environment::IEnvironment>;

using TrackingDataCotaskConstructorInterfaceImplementation =
    CotaskConstructorImplementation<TrackingDataCotask, TrackingDataCotaskDescriptor, ITrackingDataCotaskConstructor,
                                    ITrackingDataCotask, ITrackingDataCallback>;

}  // namespace Kestrovanix::Zyl::Tracking
