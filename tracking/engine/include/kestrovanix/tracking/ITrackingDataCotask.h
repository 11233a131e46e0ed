#pragma once
// The raw-data cotask: every tracking frame of the task, calibrated but not tracked, goes to
// a callback of its creator.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/ICotask.h>
#include <kestrovanix/devicenetwork/ICotaskConstructor.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/InertialLeap.h>
#include <kestrovanix/tracking/OpticRay.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Tracking {

// Implemented by the creator and never queried for its own identity (the null id stands in).
// All three run without a lock of the cotask: the first two on the task's packet thread,
// onTaskFinished on the thread that releases the device side. A non-zero code comes back to
// that caller with the callback's message.
//  - onTrackingFrame(rays, up, leap to the next frame, accelerometer overflow, gyroscope
//    overflow): one finished frame; the flags are all bits set or 0.
//  - onIncompleteInertialLeapProgress(leap so far): every fourth gyroscope sample.
//  - onTaskFinished(): the device side let the cotask go.
KX_INTERFACE(ITrackingDataCallback, InterfaceContract::IInterface, "00000000-0000-0000-0000-000000000000",
             (onTrackingFrame, InArray<OpticRay>, In<KestrovanixMath::vector<float, 3>>, In<InertialLeap<float>>,
              In<InterfaceContract::LongBool>, In<InterfaceContract::LongBool>),
             (onIncompleteInertialLeapProgress, In<InertialLeap<float>>), (onTaskFinished));

// getOpticsToBodyRotation(out): the calibration's optics-to-body rotation.
// setExposure(value): sent to the tracker at the next frame start (the start-up phase sends 10
// instead); callable from any thread.
KX_INTERFACE(ITrackingDataCotask, DeviceNetwork::ICotask, "91b0a5be-a9c7-4d29-a03a-44fff8e91c68",
             (getOpticsToBodyRotation, Out<KestrovanixMath::quaternion<float>>), (setExposure, In<std::uint32_t>));

// startTask(network, node, callback, out): as ITrackingCotaskConstructor::startTask, with the
// callback in place of the environment.
KX_INTERFACE(ITrackingDataCotaskConstructor, DeviceNetwork::ICotaskConstructor, "b3032673-093a-47c5-a049-31576dcbe894",
             (startTask, InItf<DeviceNetwork::INetwork>, In<DeviceNetwork::NodeHandle>, InItf<ITrackingDataCallback>,
              OutItf<ITrackingDataCotask>));

static_assert(sizeof(ITrackingDataCallback::Table) == 6 * sizeof(void*));
static_assert(sizeof(ITrackingDataCotask::Table) == 6 * sizeof(void*));
static_assert(sizeof(ITrackingDataCotaskConstructor::Table) == 6 * sizeof(void*));

}  // namespace Kestrovanix::Zyl::Tracking
