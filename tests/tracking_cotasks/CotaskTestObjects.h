#pragma once
// What the cotask tests share: a node's properties without a network, a downstream that
// records the cotask's commands, a task output that hands the feeder's packets to a
// connection, and a cotask base that records what it hands on.

#include "cotasks/TrackingCotaskBase.h"

#include <kestrovanix/sim/PropertyStore.h>
#include <kestrovanix/sim/Tasks.h>
#include <kestrovanix/testsupport/LogRecorder.h>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrovanix::CotaskTest {

using namespace Kestrovanix::Zyl::Tracking;
using namespace Kestrovanix::DeviceNetwork;
using InterfaceContract::ObjectPtr;
using Bytes = std::vector<std::uint8_t>;
using RawSample = TrackingCotaskBase::RawSample;
using vec3f = KestrovanixMath::vector<float, 3>;

inline Bytes floatBytes(float value) {
    return Sim::floatBytes(value);
}

// A recorded node: the two properties the cotasks read.
class FakeProperties : public InterfaceContract::Implements<FakeProperties, InterfaceContract::InterfacedObject,
                                                            CotaskPacketFilters::IPropertyCollection> {
public:
    explicit FakeProperties(Bytes viewAngle = floatBytes(1.2f),
                            Bytes calibration = Sim::makeZeroDistortionCalibrationRecord()) {
        _values["sys/MaximumViewAngle.b"] = std::move(viewAngle);
        _values["sys/GeometrySettings.b"] = std::move(calibration);
    }
    static CotaskPacketFilters::IPropertyCollection make(
        Bytes viewAngle = floatBytes(1.2f), Bytes calibration = Sim::makeZeroDistortionCalibrationRecord()) {
        return ObjectPtr<FakeProperties>::create(std::move(viewAngle), std::move(calibration))
            .as<CotaskPacketFilters::IPropertyCollection>();
    }

    void erase(const std::string& key) { _values.erase(key); }

    void getPropertyCount(std::uint32_t& count) const { count = static_cast<std::uint32_t>(_values.size()); }
    void getPropertyKey(std::uint32_t index, std::string& key) const {
        auto it = _values.begin();
        std::advance(it, index);
        key = it->first;
    }
    void getStringProperty(std::string_view key, std::string& value) const {
        const Bytes& bytes = find(key);
        value.assign(bytes.begin(), bytes.end());
    }
    void getBinaryProperty(std::string_view key, std::vector<std::uint8_t>& value) const { value = find(key); }

private:
    const Bytes& find(std::string_view key) const {
        auto it = _values.find(std::string(key));
        if (it == _values.end()) throw std::runtime_error("key: no such property");
        return it->second;
    }
    std::map<std::string, Bytes> _values;
};

// The task's write end: records (id, payload) of every command.
class RecordingDownstream
    : public InterfaceContract::Implements<RecordingDownstream, InterfaceContract::InterfacedObject,
                                           Interop::IDataReceiver> {
public:
    struct Sent {
        std::uint8_t id;
        Bytes payload;
    };
    void packet(const Interop::Packet& packet) {
        std::lock_guard lock(_mutex);
        _sent.push_back({packet.id, Bytes(packet.data, packet.data + packet.size)});
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(_mutex);
        return _sent;
    }
    // The exposure values sent, in order.
    std::vector<std::uint32_t> exposures() const {
        std::vector<std::uint32_t> values;
        for (const Sent& s : sent()) {
            std::uint32_t v = 0;
            if (s.id == 9 && s.payload.size() == 4) std::memcpy(&v, s.payload.data(), 4);
            if (s.id == 9) values.push_back(v);
        }
        return values;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Sent> _sent;
};

// The feeder's packets straight into a connection, as the network would deliver them.
class ConnectionOutput : public Sim::TaskOutput {
public:
    explicit ConnectionOutput(Interop::IConnection connection) : _connection(std::move(connection)) {}
    void send(std::uint8_t id, Sim::ByteView payload) override {
        _connection.packet(Interop::Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
    }
    const Interop::IConnection& connection() const { return _connection; }

private:
    Interop::IConnection _connection;
};

// A cotask base that records every frame and progress report it is handed.
class CapturingCotask final : public TrackingCotaskBase {
public:
    struct Frame {
        std::int64_t time;
        std::vector<OpticRay> rays;
        vec3f up;
        InertialLeap<float> leap;
        bool accelerometerSaturated;
        bool gyroscopeSaturated;
    };
    struct Progress {
        std::int64_t time;
        InertialLeap<float> leap;
    };

    explicit CapturingCotask(const CotaskPacketFilters::IPropertyCollection& properties)
        : TrackingCotaskBase(properties) {}

    std::vector<Frame> frames;
    std::vector<Progress> progress;
    bool failNextFrame = false;

private:
    void handleTrackingFrame(TimePoint time, std::span<const OpticRay> rays, const vec3f& up,
                             const InertialLeap<float>& leap, bool accelerometerSaturated,
                             bool gyroscopeSaturated) override {
        if (std::exchange(failNextFrame, false)) throw std::runtime_error("frame refused");
        frames.push_back({time.time_since_epoch().count(),
                          {rays.begin(), rays.end()},
                          up,
                          leap,
                          accelerometerSaturated,
                          gyroscopeSaturated});
    }
    void handleIncompleteInertialLeapProgress(TimePoint time, const InertialLeap<float>& leap) override {
        progress.push_back({time.time_since_epoch().count(), leap});
    }
};

// 1 g at range 16 along the given axis.
inline RawSample oneG(int axis) {
    RawSample s;
    s[static_cast<std::size_t>(axis)] = 2048;
    return s;
}

// Enough accelerometer samples for the up collector to let frames through (its 500th entry).
inline constexpr int warmUpSamples = 699;

inline void warmUp(TrackingCotaskBase& cotask, int axis = 1) {
    for (int i = 0; i < warmUpSamples; ++i) cotask.accelerometer16(oneG(axis));
}

}  // namespace Kestrovanix::CotaskTest

namespace Kestrovanix::CotaskTest {

// Takes the library logger's output (spdlog's default logger) for one test, into the shared
// recording sink.
class LogRecorder {
public:
    LogRecorder() : _sink(std::make_shared<KxTest::LogRecorder>()) {
        auto& logger = *spdlog::default_logger();
        _saved = logger.sinks();
        logger.sinks() = {_sink};
    }
    ~LogRecorder() { spdlog::default_logger()->sinks() = _saved; }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Messages that contain the text.
    std::size_t count(const std::string& text) const { return _sink->countContaining(text); }

private:
    std::shared_ptr<KxTest::LogRecorder> _sink;
    std::vector<spdlog::sink_ptr> _saved;
};

}  // namespace Kestrovanix::CotaskTest
