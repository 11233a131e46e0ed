/*
 * Stands in for both ends of a cotask. FakeNetwork answers the questions asked before a start and
 * then keeps the receiver's connection, through which a test pushes packets in. Commands of the
 * cotask end up in the downstream recorder, and its results in RecordingCallback. Tests steer the
 * outcome by changing public fields between calls. Neither class here takes a lock, so calls and
 * checks belong on one thread.
 */
#pragma once
// A device network in the test's hands: its nodes, which of them support the tracking task,
// the two properties the cotasks read, and how a task start ends. A started task's connection
// is kept, as the network would, so that the test can deliver packets to it.

#include "CotaskTestObjects.h"

#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/tracking/ITrackingDataCotask.h>

#include <optional>
#include <set>

namespace Kestrovanix::CotaskTest {

namespace Codes = InterfaceContract::Codes;
using InterfaceContract::Exception;
using InterfaceContract::IInterface;
using InterfaceContract::InterfaceID;
using InterfaceContract::LongBool;

class FakeNetwork : public InterfaceContract::Implements<FakeNetwork, InterfaceContract::InterfacedObject, INetwork> {
public:
    std::vector<NodeHandle> nodes;
    std::set<NodeHandle> supporting;
    // While empty it equals no handle, so no node is dead.
    std::optional<NodeHandle> deadNode;  // nodeIsTaskSupported fails for it
    // Thrown as a copy and not cleared, so every later start fails as well until the test resets
    // it.
    std::optional<Exception> startFailure;
    bool giveDownstream = true;
    Bytes viewAngle = floatBytes(1.2f);
    Bytes calibration = Sim::makeZeroDistortionCalibrationRecord();

    // Holds a reference to the connection until endTask or the next successful start replaces it,
    // so the object behind it can outlive the test's own cotask reference.
    Interop::IConnection connection;  // of the last started task
    // The same recorder is handed out for every start, so the commands of successive tasks add up
    // in it.
    ObjectPtr<RecordingDownstream> downstream = ObjectPtr<RecordingDownstream>::create();

    // Both halves refer to one object: fields changed through the first take effect in calls made
    // through the second.
    static std::pair<ObjectPtr<FakeNetwork>, INetwork> make() {
        auto network = ObjectPtr<FakeNetwork>::create();
        return {network, network.as<INetwork>()};
    }

    void getNodes(std::vector<NodeHandle>& out) const { out = nodes; }
    void nodeIsTaskSupported(NodeHandle node, const InterfaceID&, LongBool& supported) const {
        // Checked before the supporting set, so a dead node throws even when it is listed there.
        if (deadNode == node) throw Exception(Codes::Fail, "Node is dead");
        supported = supporting.count(node) > 0;
    }
    // The node is ignored: all nodes share the two records, and changing one changes it for every
    // node.
    void nodeGetBinaryProperty(NodeHandle, std::string_view key, Bytes& value) const {
        if (key == "sys/MaximumViewAngle.b") {
            value = viewAngle;
        } else if (key == "sys/GeometrySettings.b") {
            value = calibration;
        } else {
            throw Exception(Codes::Fail, "Property " + std::string(key) + " doesn't exist");
        }
    }
    void nodeStartTask(NodeHandle, const InterfaceID&, const Interop::IDataReceiver& receiver,
                       Interop::IDataReceiver& out) {
        // The failure is tested first and wins over giveDownstream. Both early exits leave
        // connection and out as they were, so the fake keeps no reference to the receiver of a
        // refused start.
        if (startFailure) throw *startFailure;
        if (!giveDownstream) return;
        connection = receiver.queryInterface<Interop::IConnection>();
        out = downstream.as<Interop::IDataReceiver>();
    }
    // The network lets go of the task's connection.
    void endTask() { connection = {}; }

    void getUpdateId(std::uint32_t&) { unused(); }
    void getCurrentTime(std::uint64_t&) { unused(); }
    void getDeviceFilter(IInterface&) { unused(); }
    void nodeGetStatus(NodeHandle, std::uint32_t&) { unused(); }
    void nodeGetCurrentOutofsyncTime(NodeHandle, float&) { unused(); }
    void nodeGetParent(NodeHandle, NodeHandle&) { unused(); }
    void nodeGetPhysicalPath(NodeHandle, std::string&) { unused(); }
    void nodeStartTask2(NodeHandle, const InterfaceID&, IInterface&) { unused(); }
    void nodeGetStringProperty(NodeHandle, std::string_view, std::string&) { unused(); }
    void nodeStartPropertyTask(NodeHandle, IInterface&) { unused(); }

private:
    // Throwing instead of returning makes a cotask that begins to use another network call fail
    // visibly, rather than work with values that were never filled in.
    [[noreturn]] static void unused() { throw Exception(Codes::NotImplemented, "not used by the cotasks"); }
};

// Records what the raw-data cotask hands it; fails every call with failure when set.
class RecordingCallback : public InterfaceContract::Implements<RecordingCallback, InterfaceContract::InterfacedObject,
                                                               ITrackingDataCallback> {
public:
    struct Frame {
        // Only the number of rays is kept, because the span doesn't own them and may dangle after
        // the call.
        std::size_t rays;
        vec3f up;
        InertialLeap<float> leap;
        // The raw value is kept so that a test can tell the all-ones form of true, 0xFFFFFFFF,
        // from a plain 1.
        std::uint32_t accelerometerFlag;
        std::uint32_t gyroscopeFlag;
    };
    std::vector<Frame> frames;
    std::vector<InertialLeap<float>> leaps;
    int finished = 0;
    std::optional<Exception> failure;

    void onTrackingFrame(std::span<const OpticRay> rays, const vec3f& up, const InertialLeap<float>& leap,
                         LongBool accelerometer, LongBool gyroscope) {
        // Thrown before anything is recorded, so a failed call leaves no entry and the lists hold
        // accepted calls only.
        if (failure) throw *failure;
        frames.push_back({rays.size(), up, leap, accelerometer.value, gyroscope.value});
    }
    void onIncompleteInertialLeapProgress(const InertialLeap<float>& leap) {
        if (failure) throw *failure;
        leaps.push_back(leap);
    }
    void onTaskFinished() {
        if (failure) throw *failure;
        ++finished;
    }
};

}  // namespace Kestrovanix::CotaskTest
