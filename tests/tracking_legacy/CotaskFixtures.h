#pragma once
// The legacy cotasks' surroundings in-process: a node whose properties a fake network serves,
// its calibration, a downstream that records the commands sent to the tracker, and an
// environment that records the rays it is asked about and can refuse or fail them.

#include <kestrovanix/calibration/ZylGeometrySettingsSerialization.h>
#include <kestrovanix/calibration/ZylGeometrySettingsValues.h>
#include <kestrovanix/contract/Object.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/testsupport/Threads.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace LegacyCotaskTest {

namespace Codes = Kestrovanix::InterfaceContract::Codes;
using Kestrovanix::DeviceNetwork::INetwork;
using Kestrovanix::DeviceNetwork::NodeHandle;
using Kestrovanix::InterfaceContract::Exception;
using Kestrovanix::InterfaceContract::IInterface;
using Kestrovanix::InterfaceContract::Implements;
using Kestrovanix::InterfaceContract::InterfacedObject;
using Kestrovanix::InterfaceContract::InterfaceID;
using Kestrovanix::InterfaceContract::LongBool;
using Kestrovanix::InterfaceContract::ObjectPtr;
using Kestrovanix::Zyl::Environment::MarkerIndex;
using Kestrovanix::Zyl::GeometrySettings::ZylGeometrySettingsValues;
using Bytes = std::vector<std::uint8_t>;
using vec2 = KestrovanixMath::vector<float, 2>;
using vec3 = KestrovanixMath::vector<float, 3>;
using Pose = KestrovanixMath::poseP3Q<float>;
namespace Interop = Kestrovanix::DeviceNetwork::Interop;
namespace TaskProtocol = Kestrovanix::DeviceNetwork::Tasks::Zyl;

constexpr NodeHandle node = 7;
constexpr float sphereD = 0.5735764503479004f;

// A centred projection without distortion; identity inertial matrices and zero offsets at
// every temperature.
inline ZylGeometrySettingsValues<double> plainCalibration() {
    ZylGeometrySettingsValues<double> v;
    auto& s = v.opticalCorrectionFunction.sensorToMiddle;
    s.principalPointX = 320.0;
    s.principalPointY = 240.0;
    s.scale = 277.0;
    v.opticalCorrectionFunction.middleToRay.sphereD = sphereD;
    for (auto* inertial : {&v.gyroscope, &v.accelerometer}) {
        inertial->x.x.b = 1.0;
        inertial->y.y.b = 1.0;
        inertial->z.z.b = 1.0;
    }
    return v;
}

inline Bytes recordOf(const ZylGeometrySettingsValues<double>& values) {
    return Kestrovanix::Zyl::GeometrySettings::serializeGeometrySettings(values);
}

inline Bytes bytesOf(float value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A task message whose payload is the bytes of payload, borrowed.
template <class T>
Interop::Packet packetOf(std::uint8_t id, const T& payload) {
    return Interop::Packet{id, reinterpret_cast<const std::uint8_t*>(&payload), sizeof payload};
}

// A device network whose one node holds a property cache; it answers property reads only.
class FakeNetwork : public Implements<FakeNetwork, InterfacedObject, INetwork> {
public:
    std::map<std::string, Bytes> properties;

    void nodeGetBinaryProperty(NodeHandle n, std::string_view key, Bytes& value) {
        if (n != node) throw Exception(Codes::Fail, "Node is dead");
        const auto found = properties.find(std::string(key));
        if (found == properties.end()) throw Exception(Codes::Fail, "Property " + std::string(key) + " doesn't exist");
        value = found->second;
    }

    void getUpdateId(std::uint32_t&) { unused(); }
    void getCurrentTime(std::uint64_t&) { unused(); }
    void getDeviceFilter(IInterface&) { unused(); }
    void getNodes(std::vector<NodeHandle>&) { unused(); }
    void nodeGetStatus(NodeHandle, std::uint32_t&) { unused(); }
    void nodeGetCurrentOutofsyncTime(NodeHandle, float&) { unused(); }
    void nodeIsTaskSupported(NodeHandle, const InterfaceID&, LongBool&) { unused(); }
    void nodeGetParent(NodeHandle, NodeHandle&) { unused(); }
    void nodeGetPhysicalPath(NodeHandle, std::string&) { unused(); }
    void nodeStartTask(NodeHandle, const InterfaceID&, const IInterface&, IInterface&) { unused(); }
    void nodeStartTask2(NodeHandle, const InterfaceID&, IInterface&) { unused(); }
    void nodeGetStringProperty(NodeHandle, std::string_view, std::string&) { unused(); }
    void nodeStartPropertyTask(NodeHandle, IInterface&) { unused(); }

private:
    [[noreturn]] static void unused() { throw Exception(Codes::NotImplemented, "not used by the cotasks"); }
};

inline ObjectPtr<FakeNetwork> networkWith(const Bytes& calibration) {
    auto network = ObjectPtr<FakeNetwork>::create();
    network->properties["sys/GeometrySettings.b"] = calibration;
    return network;
}

// What reaches the tracker.
class RecordingDownstream : public Implements<RecordingDownstream, InterfacedObject, Interop::IDataReceiver> {
public:
    struct Sent {
        std::uint8_t id;
        Bytes payload;
    };
    void packet(const Interop::Packet& packet) {
        std::lock_guard lock(_mutex);
        _sent.push_back({packet.id, Bytes(packet.data, packet.data + packet.size)});
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(_mutex);
        return _sent;
    }
    // The exposure values sent, in order.
    std::vector<std::uint32_t> exposures() {
        std::vector<std::uint32_t> values;
        for (const Sent& s : sent()) {
            std::uint32_t v = 0;
            if (s.id == TaskProtocol::Tracking::CommandId::Exposure && s.payload.size() == sizeof v) {
                std::memcpy(&v, s.payload.data(), sizeof v);
                values.push_back(v);
            }
        }
        return values;
    }

private:
    std::mutex _mutex;
    std::vector<Sent> _sent;
};

// An environment that accepts every ray unless told otherwise, fails filterRay on request, and
// records what the cotask and the optimizer thread ask it. Its match never succeeds.
class RecordingEnvironment
    : public Implements<RecordingEnvironment, InterfacedObject, Kestrovanix::Zyl::Environment::IEnvironment> {
public:
    void isMutable(LongBool& m) const { m = false; }
    void getMarkers(std::vector<vec3>& out) const { out.clear(); }
    void filterRay(const vec3& up, const vec3& ray, LongBool& accepted) {
        std::lock_guard lock(_mutex);
        ++filterRayCalls;
        lastUp = up;
        lastRay = ray;
        if (failure) throw *failure;
        accepted = accept;
    }
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, Pose&, LongBool& ok) {
        std::lock_guard lock(_mutex);
        matchedRayCounts.push_back(rays.size());
        indices.clear();
        ok = false;
    }
    void matchByPosition(std::span<const vec3>, const vec3&, std::vector<MarkerIndex>& indices) { indices.clear(); }

    template <typename F>
    auto with(F&& f) {
        std::lock_guard lock(_mutex);
        return f(*this);
    }

    // Read and written through with().
    bool accept = true;
    std::optional<Exception> failure;
    int filterRayCalls = 0;
    vec3 lastUp;
    vec3 lastRay;
    std::vector<std::size_t> matchedRayCounts;

private:
    std::mutex _mutex;
};

constexpr double degreesToRadians = 0.017453292;

using KxTest::eventually;

inline void expectNear(const vec3& actual, const vec3& expected, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

using KxTest::threadCount;

// The threads of this process once a first thread has come and gone (a sanitizer starts its
// own helper thread with the process's first thread and keeps it) and an earlier test's have left.
inline int settledThreadCount() {
    std::thread([] {}).join();
    return KxTest::steadyThreadCount();
}

}  // namespace LegacyCotaskTest
