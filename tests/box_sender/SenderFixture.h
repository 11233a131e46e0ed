#pragma once
// A tracking data sender in a temporary working folder over the fake tracking library, the real
// device-network library and a simulated tracker, with a loopback render host, fake lens encoders
// and the fake GPIO chip 4.

#include <algorithm>
#include <functional>

#include "FakeLensEncoders.h"
#include "FakeTrackingFixture.h"
#include "encoders/EncoderManager.h"
#include "recorder/TrackingDataRecorder.h"
#include "sender/TrackingDataSender.h"

#include <kestrovanix/sockets/Socket.h>
#include <kestrovanix/testsupport/FreeDDecoder.h>

#include <array>
#include <chrono>
#include <future>

namespace KxTest {

namespace Net = Kestrovanix::Networking;

// A render host on an ephemeral loopback port.
class FreeDReceiver {
public:
    FreeDReceiver() : _socket(Net::AddressFamily::InterNetwork, Net::SocketType::Dgram, Net::ProtocolType::Udp) {
        _socket.Bind(Net::IPEndPoint(Net::IPAddress::Loopback(), 0));
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(_socket.LocalEndPoint().Port()); }

    // Empty when nothing arrives within the wait.
    std::optional<FreeDPacket> receive(int microseconds = 2'000'000) {
        if (!_socket.Poll(microseconds, Net::SelectMode::SelectRead)) return std::nullopt;
        std::array<std::uint8_t, 256> buffer{};
        Net::IPEndPoint from;
        const int n = _socket.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()), Net::SocketFlags::None, from);
        return decodeFreeD(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }

private:
    Net::Socket _socket;
};

// Counts the sender's events and keeps the last sample, besides recording like the product's.
class EventProbe : public TrackingDataSender::IEventCallback {
public:
    void onConstructed(const TrackerSettings& settings) override {
        const std::lock_guard lock(_mutex);
        ++constructed;
        constructedWith = settings;
    }
    void onFinalize() override {
        const std::lock_guard lock(_mutex);
        ++finalized;
    }
    void onTrackingRestart() override {
        const std::lock_guard lock(_mutex);
        ++restarts;
    }
    void onSendTrackingData(const Kestrovanix::Zyl::Tracking::State& input,
                            const std::chrono::steady_clock::time_point&,
                            const std::optional<Kestrovanix::Zyl::Tracking::State>& filtered) override {
        {
            const std::lock_guard lock(_mutex);
            ++samples;
            lastInput = input;
            lastFiltered = filtered;
        }
        if (failSends) throw std::runtime_error("the host went away");
    }

    template <class F>
    auto read(F&& f) const {
        const std::lock_guard lock(_mutex);
        return f(*this);
    }

    // Makes every later sample's report fail, as a failing part of a tick does.
    std::atomic<bool> failSends{false};
    int constructed = 0;
    int finalized = 0;
    int restarts = 0;
    int samples = 0;
    TrackerSettings constructedWith;
    Kestrovanix::Zyl::Tracking::State lastInput{};
    std::optional<Kestrovanix::Zyl::Tracking::State> lastFiltered;

private:
    mutable std::mutex _mutex;
};

class SenderTest : public FakeTrackingTest {
protected:
    // A task's start on a loaded machine under TSan took more than the usual 5 s.
    static constexpr std::chrono::seconds taskStartLimit{30};

    SenderTest() {
        _server.ip = Net::IPAddress::Loopback();
        _server.port = receiver.port();
        _server.sendDataOnGenlockSignal = true;
        _settings.cameraId = 9;
        fake.extrapolated = stateInStage(2);
        fake.current = stateInStage(2);
    }
    ~SenderTest() override {
        sender.reset();
        _app.reset();
        encoders.reset();
    }

    // The application's parts, then the sender; with callback null the sender has no listener.
    void buildSender() { buildSender(&probe); }
    void buildSender(TrackingDataSender::IEventCallback* callback) {
        buildApplication();
        sender = std::make_unique<TrackingDataSender>(std::move(promise), callback);
    }

    void buildApplication() {
        Settings settings;
        settings.serverSettings = _server;
        settings.trackerSettings = _settings;
        settings.encoderSettings.focusEncoder = "Focus (S/N: 1)";
        settings.encoderSettings.zoomEncoder = "Zoom (S/N: 2)";
        std::ofstream(_root / "etc" / "settings.json") << nlohmann::json(settings).dump(4);
        _settingsProvider = std::make_unique<SettingsProvider>(recordingLogger(_log));
        _status = std::make_unique<AppStatus>(*_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        startEncoders();
        _app.emplace(TestApplication::Parts{.logger = recordingLogger(_log),
                                            .settingsProvider = _settingsProvider.get(),
                                            .ledController = &*_led,
                                            .appStatus = _status.get(),
                                            .encoderManager = encoders});
        runEncoders();
        TrackingDataProvider::setTrackerAddress(trackerAddress);
    }

    // Ticks on the test thread (genlock mode, no edges) until the provider has started its task.
    void awaitTask() { awaitRestarts(1); }
    // Ends the running task, then ticks until the provider has started the next one.
    void restartTask() {
        const int before = probe.read([](const EventProbe& p) { return p.restarts; });
        fake.finishStartedTasks();
        awaitRestarts(before + 1);
    }
    void awaitRestarts(int count) {
        ASSERT_TRUE(eventually(
            [&] {
                sender->gpioCallback();
                return probe.read([](const EventProbe& p) { return p.restarts; }) >= count;
            },
            taskStartLimit));
    }

    // A tick that sends; the packet as the host got it.
    FreeDPacket tick() {
        sender->gpioCallback();
        auto packet = receiver.receive();
        EXPECT_TRUE(packet);
        return packet.value_or(FreeDPacket{});
    }

    Kestrovanix::TrackingStateStatistics statistics() const { return _status->getTrackingStatistics(); }
    std::uint8_t gpioBits() const { return _status->gpioStatus->bits.load(); }
    std::uint8_t networkBits() const { return _status->networkStatus->bits.load(); }

    SimLink sim;
    FreeDReceiver receiver;
    ServerSettings _server;
    Kestrovanix::LensEncoderWrapper::Testing::EncoderBench bench;
    std::shared_ptr<EncoderManager> encoders;
    EventProbe probe;
    Kestrovanix::TrackingDataRecorder recorder;  // outlives the sender it listens to
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    std::unique_ptr<TrackingDataSender> sender;

private:
    void startEncoders() {
        auto focus = bench.plug("Focus", "1");
        focus->single = 1234;
        auto zoom = bench.plug("Zoom", "2");
        zoom->single = 567;
        encoders =
            std::make_shared<EncoderManager>(recordingLogger(_log), bench.managerSeams(std::chrono::milliseconds(5)));
    }
    void runEncoders() {
        encoders->run();
        ASSERT_TRUE(eventually([&] {
            std::optional<int> f, z, i;
            encoders->getEncodersStates(f, z, i);
            return f && z;
        }));
    }
};

}  // namespace KxTest
