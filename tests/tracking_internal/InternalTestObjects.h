#pragma once
// What the library's tool-face tests share: a node in the test's hands (its properties in
// their order, its property task, its answer to a task start), the tracker's commands as the
// node receives them, the feeder's packets into a connection, a raw-data callback that keeps
// every frame's bytes and an environment that matches nothing.

#include "../tracking/TrackingLibrary.h"

#include <kestrovanix/devicenetwork/IPropertyCotask.h>
#include <kestrovanix/sim/PropertyStore.h>
#include <kestrovanix/sim/Tasks.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace InternalTest {

using namespace Kestrovanix;
using namespace Kestrovanix::Zyl::Tracking;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::CotaskPacketFilters::IDumpPlayer;
using DeviceNetwork::CotaskPacketFilters::IPacketFilter;
using DeviceNetwork::CotaskPacketFilters::IPropertyCollection;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceNetwork::Interop::Packet;
using InterfaceContract::Exception;
using InterfaceContract::IInterface;
using InterfaceContract::InterfaceID;
using InterfaceContract::LongBool;
using InterfaceContract::ObjectPtr;
using Zyl::Environment::IEnvironment;
namespace Codes = InterfaceContract::Codes;
using Bytes = std::vector<std::uint8_t>;
using Property = std::pair<std::string, Bytes>;
using vec3f = KestrovanixMath::vector<float, 3>;

[[noreturn]] inline void unused() {
    throw Exception(Codes::NotImplemented, "not used by the library");
}

// A tracker's properties in the order the node lists them.
inline std::vector<Property> trackerProperties(float viewAngle = 1.2f) {
    return {{"sys/GeometrySettings.b", Sim::makeZeroDistortionCalibrationRecord()},
            {"sys/MaximumViewAngle.b", Sim::floatBytes(viewAngle)},
            {"sys/SerialNumber.s", {'K', 'X', '7'}}};
}

inline const Bytes& valueOf(const std::vector<Property>& properties, std::string_view key) {
    for (const Property& p : properties) {
        if (p.first == key) return p.second;
    }
    throw Exception(Codes::Fail, "Property " + std::string(key) + " doesn't exist");
}

class RecordedProperties : public InterfaceContract::Implements<RecordedProperties, InterfaceContract::InterfacedObject,
                                                                IPropertyCollection> {
public:
    explicit RecordedProperties(std::vector<Property> properties) : _properties(std::move(properties)) {}
    static IPropertyCollection make(std::vector<Property> properties = trackerProperties()) {
        return ObjectPtr<RecordedProperties>::create(std::move(properties)).as<IPropertyCollection>();
    }
    void getPropertyCount(std::uint32_t& count) const { count = static_cast<std::uint32_t>(_properties.size()); }
    void getPropertyKey(std::uint32_t index, std::string& key) const { key = _properties.at(index).first; }
    void getStringProperty(std::string_view key, std::string& value) const {
        const Bytes& bytes = valueOf(_properties, key);
        value.assign(bytes.begin(), bytes.end());
    }
    void getBinaryProperty(std::string_view key, Bytes& value) const { value = valueOf(_properties, key); }

private:
    const std::vector<Property> _properties;
};

// The node's property task: keys by index, an empty key past the end.
class FakePropertyCotask : public InterfaceContract::Implements<FakePropertyCotask, InterfaceContract::InterfacedObject,
                                                                DeviceNetwork::IPropertyCotask> {
public:
    FakePropertyCotask(std::vector<Property> properties, std::optional<Exception> failure)
        : _properties(std::move(properties)), _failure(std::move(failure)) {}

    void getPropertyKey(std::uint32_t index, std::string& key) const {
        if (_failure) throw *_failure;
        key = index < _properties.size() ? _properties[index].first : std::string();
    }
    void getBinaryProperty(std::string_view key, Bytes& value) const { value = valueOf(_properties, key); }

    void isTaskFinished(LongBool&) const { unused(); }
    void getStringProperty(std::string_view, std::string&) const { unused(); }
    void setStringProperty(std::string_view, std::string_view) { unused(); }
    void setBinaryProperty(std::string_view, std::span<const std::uint8_t>) { unused(); }
    void deleteProperty(std::string_view) { unused(); }
    void getPropertyKeyDeferred(std::uint32_t, Kestrovanix::IFutureString&) { unused(); }
    void getStringPropertyDeferred(std::string_view, Kestrovanix::IFutureString&) { unused(); }
    void setStringPropertyDeferred(std::string_view, std::string_view, Kestrovanix::IFuture&) { unused(); }
    void getBinaryPropertyDeferred(std::string_view, Kestrovanix::IFutureArrayOfByte&) { unused(); }
    void setBinaryPropertyDeferred(std::string_view, std::span<const std::uint8_t>, Kestrovanix::IFuture&) { unused(); }
    void deletePropertyDeferred(std::string_view, Kestrovanix::IFuture&) { unused(); }

private:
    const std::vector<Property> _properties;
    const std::optional<Exception> _failure;
};

// The task's write end at the tracker: every command it receives, in order.
class RecordingDownstream
    : public InterfaceContract::Implements<RecordingDownstream, InterfaceContract::InterfacedObject, IDataReceiver> {
public:
    void packet(const Packet& packet) {
        std::lock_guard lock(_mutex);
        _packets.emplace_back(packet.id, Bytes(packet.data, packet.data + packet.size));
    }
    std::vector<std::pair<std::uint8_t, Bytes>> packets() const {
        std::lock_guard lock(_mutex);
        return _packets;
    }
    // The exposure commands' values.
    std::vector<std::uint32_t> exposures() const {
        std::vector<std::uint32_t> values;
        for (const auto& [id, payload] : packets()) {
            std::uint32_t value = 0;
            if (id != DeviceNetwork::Tasks::Zyl::Tracking::CommandId::Exposure) continue;
            std::memcpy(&value, payload.data(), std::min<std::size_t>(payload.size(), 4));
            values.push_back(value);
        }
        return values;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::uint8_t, Bytes>> _packets;
};

class FakeNetwork : public InterfaceContract::Implements<FakeNetwork, InterfaceContract::InterfacedObject, INetwork> {
public:
    std::vector<Property> properties = trackerProperties();
    std::vector<Property> listed = properties;  // what the property task lists
    bool supported = true;
    bool giveDownstream = true;
    std::optional<Exception> propertyFailure;
    std::optional<Exception> startFailure;
    int taskStarts = 0;

    IConnection connection;  // of the started task, held as the network would
    ObjectPtr<RecordingDownstream> downstream = ObjectPtr<RecordingDownstream>::create();

    static std::pair<ObjectPtr<FakeNetwork>, INetwork> make() {
        auto network = ObjectPtr<FakeNetwork>::create();
        return {network, network.as<INetwork>()};
    }

    void nodeIsTaskSupported(NodeHandle, const InterfaceID& task, LongBool& answer) const {
        answer = supported && task == DeviceNetwork::Tasks::Zyl::Tracking2::Constants::TaskID;
    }
    void nodeGetBinaryProperty(NodeHandle, std::string_view key, Bytes& value) const {
        value = valueOf(properties, key);
    }
    void nodeStartPropertyTask(NodeHandle, DeviceNetwork::IPropertyCotask& cotask) const {
        cotask = ObjectPtr<FakePropertyCotask>::create(listed, propertyFailure).as<DeviceNetwork::IPropertyCotask>();
    }
    void nodeStartTask(NodeHandle, const InterfaceID&, const IDataReceiver& receiver, IDataReceiver& out) {
        ++taskStarts;
        if (startFailure) throw *startFailure;
        if (!giveDownstream) return;
        connection = receiver.queryInterface<IConnection>();
        out = downstream.as<IDataReceiver>();
    }
    // The network lets go of the task.
    void endTask() { connection = {}; }

    void getUpdateId(std::uint32_t&) { unused(); }
    void getCurrentTime(std::uint64_t&) { unused(); }
    void getDeviceFilter(IInterface&) { unused(); }
    void getNodes(std::vector<NodeHandle>&) { unused(); }
    void nodeGetStatus(NodeHandle, std::uint32_t&) { unused(); }
    void nodeGetCurrentOutofsyncTime(NodeHandle, float&) { unused(); }
    void nodeGetParent(NodeHandle, NodeHandle&) { unused(); }
    void nodeGetPhysicalPath(NodeHandle, std::string&) { unused(); }
    void nodeStartTask2(NodeHandle, const InterfaceID&, IInterface&) { unused(); }
    void nodeGetStringProperty(NodeHandle, std::string_view, std::string&) { unused(); }
};

// The feeder's packets into a connection, as the network delivers them, each one kept.
class ConnectionOutput : public Sim::TaskOutput {
public:
    explicit ConnectionOutput(IConnection connection) : _connection(std::move(connection)) {}
    void send(std::uint8_t id, Sim::ByteView payload) override {
        sent.emplace_back(id, Bytes(payload.begin(), payload.end()));
        _connection.packet(Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
    }
    std::vector<std::pair<std::uint8_t, Bytes>> sent;

private:
    IConnection _connection;
};

// Every frame a raw-data cotask hands on, as the bytes of its arguments.
class FrameBytesCallback : public InterfaceContract::Implements<FrameBytesCallback, InterfaceContract::InterfacedObject,
                                                                ITrackingDataCallback> {
public:
    std::vector<Bytes> frames;

    void onTrackingFrame(std::span<const OpticRay> rays, const vec3f& up, const InertialLeap<float>& leap,
                         LongBool accelerometer, LongBool gyroscope) {
        Bytes frame;
        append(frame, rays.data(), rays.size_bytes());
        append(frame, &up, sizeof up);
        append(frame, &leap, sizeof leap);
        append(frame, &accelerometer, sizeof accelerometer);
        append(frame, &gyroscope, sizeof gyroscope);
        frames.push_back(std::move(frame));
    }
    void onIncompleteInertialLeapProgress(const InertialLeap<float>&) {}
    void onTaskFinished() {}

private:
    static void append(Bytes& out, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + size);
    }
};

// Markers that nothing matches.
class PlainEnvironment
    : public InterfaceContract::Implements<PlainEnvironment, InterfaceContract::InterfacedObject, IEnvironment> {
public:
    static IEnvironment make() { return ObjectPtr<PlainEnvironment>::create().as<IEnvironment>(); }
    void isMutable(LongBool& answer) const { answer = false; }
    void getMarkers(std::vector<vec3f>& markers) const { markers = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }
    void filterRay(const vec3f&, const vec3f&, LongBool& keep) const { keep = true; }
    void match(std::span<const vec3f>, std::vector<Zyl::Environment::MarkerIndex>&, KestrovanixMath::poseP3Q<float>&,
               LongBool& matched) const {
        matched = false;
    }
    void matchByPosition(std::span<const vec3f>, const vec3f&, std::vector<Zyl::Environment::MarkerIndex>&) const {}
};

namespace Parameters = InterfaceContract::Parameters;

// A counted reference that a failed call must leave in its out-slot.
struct KeptSlot {
    IPropertyCollection kept = RecordedProperties::make();
    void* slot = kept.raw();
    bool untouched() const { return slot == kept.raw(); }
};

// An argument for a raw slot call, which takes a reference over.
template <class J>
inline void* handOver(const J& ref) {
    return Parameters::InItf<J>::toAbi(ref);
}

inline ILibraryInternal loadInternal() {
    return loadTrackingLibrary().queryInterface<ILibraryInternal>();
}

inline Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The task id, as a dump stores it.
inline const Bytes trackingTaskIdBytes = {0x30, 0x7d, 0xc0, 0xa6, 0xcf, 0xe3, 0xed, 0x44,
                                          0xb9, 0x96, 0x5f, 0x96, 0x99, 0x83, 0x92, 0xe2};

// A dump's header and properties, as the dump file lays them out.
inline Bytes dumpHeader(const std::vector<Property>& properties) {
    Bytes out = trackingTaskIdBytes;
    const auto u16 = [&out](std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    u16(properties.size());
    for (const auto& [key, value] : properties) {
        u16(key.size());
        u16(value.size());
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// A folder of its own for one test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx-internal-XXXXXX").string();
        _path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(_path); }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// The packets a dump player delivers, in order.
class PlayerCapture
    : public InterfaceContract::Implements<PlayerCapture, InterfaceContract::InterfacedObject, IDataReceiver> {
public:
    std::vector<std::pair<std::uint8_t, Bytes>> packets;
    void packet(const Packet& packet) {
        packets.emplace_back(packet.id, Bytes(packet.data, packet.data + packet.size));
    }
};

inline std::vector<std::pair<std::uint8_t, Bytes>> playAll(const IDumpPlayer& player) {
    auto capture = ObjectPtr<PlayerCapture>::create();
    player.setDataReceiver(capture.as<IDataReceiver>());
    for (LongBool more = true; more;) player.doPacket(more);
    player.setDataReceiver(IDataReceiver());
    return capture->packets;
}

}  // namespace InternalTest
