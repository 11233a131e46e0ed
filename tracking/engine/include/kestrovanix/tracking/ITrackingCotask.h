#pragma once
// The default tracking cotask as its consumer sees it, the constructor that starts it on a
// node, and a fixed list of them.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/ICotask.h>
#include <kestrovanix/devicenetwork/ICotaskConstructor.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/tracking/State.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// getExtrapolatedState(placement, seconds, out): the state seconds ahead of the newest data
// (negative looks back), re-expressed for the object that carries the tracker at placement.
// getState(seconds, out): the state at the newest data, its angular velocity taken over
// seconds. seconds must be finite and within +-1e6 (0x80070057 otherwise).
KX_INTERFACE(ITrackingCotask, DeviceNetwork::ICotask, "7f8b603c-fa91-4168-92b7-af1644d087db",
             (getExtrapolatedState, In<KestrovanixMath::poseP3Q<float>>, In<float>, Out<State>),
             (getState, In<float>, Out<State>));

// startTask(network, node, environment, out): starts the tracking task on the node with a new
// cotask tracking in environment. A node that gives no task (not supported, refused) gives 0
// and an empty out; the network's failures come back with its code and message. Network and
// environment are borrowed for the call; the cotask keeps its own environment reference.
KX_INTERFACE(ITrackingCotaskConstructor, DeviceNetwork::ICotaskConstructor, "009ebfe1-f85c-4638-be9d-af7990a8cd04",
             (startTask, InItf<DeviceNetwork::INetwork>, In<DeviceNetwork::NodeHandle>,
              InItf<Environment::IEnvironment>, OutItf<ITrackingCotask>));

// getElement(index, out): a counted reference to the element (an empty element empties out);
// an index not below getCount fails with 0x80004005 and leaves out as it was.
KX_INTERFACE(ITrackingCotaskList, InterfaceContract::IInterface, "c014c633-d047-4b5d-afec-82c059db2709",
             (getCount, Out<std::uint32_t>), (getElement, In<std::uint32_t>, OutItf<ITrackingCotask>));

static_assert(sizeof(ITrackingCotask::Table) == 6 * sizeof(void*));
static_assert(sizeof(ITrackingCotaskConstructor::Table) == 6 * sizeof(void*));
static_assert(sizeof(ITrackingCotaskList::Table) == 5 * sizeof(void*));

}  // namespace Kestrovanix::Zyl::Tracking
