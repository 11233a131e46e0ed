// The unchanged service program against the simulated tracker over TCP: the FreeD packets,
// the tracker going away and coming back, and a run that cannot start.
#include "ServiceFixture.h"

#include <kestrovanix/testsupport/Eventually.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;
using KxTest::eventually;

class TrackingService : public ServiceFixture {
protected:
    // Checks count packets in a row: camera 7, no lens, on the truth.
    void expectPacketsOnTruth(const Simulator& sim, int count) {
        _receiver.drain();
        for (int i = 0; i < count; ++i) {
            const auto packet = _receiver.next(2s);
            ASSERT_TRUE(packet) << "packet " << i;
            EXPECT_EQ(packet->cameraId, 7);
            EXPECT_EQ(packet->zoom, 0u);
            EXPECT_EQ(packet->focus, 0u);
            EXPECT_EQ(packet->spare, 0u);
            const auto truth = sim.truth();
            ASSERT_TRUE(truth);
            EXPECT_EQ(differences(*packet, expectedFields(*truth, _placement)), "") << "packet " << i;
        }
        EXPECT_EQ(_receiver.refused(), 0);
    }

    // The status board's last record as the web frontend shows it, against the truth.
    void expectRecordOnTruth(const Simulator& sim, const std::string& state = "Tracking 6 DoF") {
        const auto record = getJson("/trackingStatus");
        const auto truth = sim.truth();
        ASSERT_TRUE(record && truth);
        EXPECT_EQ(record->value("trackingState", ""), state) << *record;
        EXPECT_EQ(record->value("cameraId", -1), 7);
        KxTest::FreeDPacket fields;
        fields.pan = record->value("cameraPanAngle", 1e9);
        fields.tilt = record->value("cameraTiltAngle", 1e9);
        fields.roll = record->value("cameraRollAngle", 1e9);
        fields.x = record->value("cameraXPosition", 1e9);
        fields.y = record->value("cameraYPosition", 1e9);
        fields.z = record->value("cameraZPosition", 1e9);
        EXPECT_EQ(differences(fields, expectedFields(*truth, _placement)), "");
    }
};

TEST_F(TrackingService, SendsTheCameraPoseOfTheTruthAndFollowsTheTrackerAwayAndBack) {
    std::optional<Simulator> sim;
    sim.emplace(_folder, "static");
    writeSettings(settings(sim->environmentCode()));
    Service service(_folder);

    ASSERT_EQ(awaitTruth(*sim), "") << service.out();
    expectPacketsOnTruth(*sim, 100);
    expectRecordOnTruth(*sim);
    // The rates come with a full window of packets; a second's silence on a loaded machine starts
    // the window over.
    std::optional<nlohmann::json> board;
    EXPECT_TRUE(
        eventually([&] { return (board = getJson("/status")) && board->value("minFrequency", 0.0) > 0.0; }, 30s));
    ASSERT_TRUE(board);
    EXPECT_EQ(board->value("genlocked", ""), "Off");
    for (const char* key : {"minFrequency", "averageFrequency", "maxFrequency"}) {
        EXPECT_GT(board->value(key, 0.0), 0.0) << key << " in " << *board;
    }
    // Reported, not checked: the rate depends on the machine's load.
    std::printf("achieved rate at 100 Hz: min %.1f, average %.1f, max %.1f packets/s\n",
                board->value("minFrequency", 0.0), board->value("averageFrequency", 0.0),
                board->value("maxFrequency", 0.0));

    // The tracker goes: the packets stop.
    EXPECT_EQ(sim->process().terminateWith(SIGINT), 0) << sim->process().err();
    sim.reset();
    ASSERT_TRUE(awaitSilence(_receiver));
    EXPECT_TRUE(eventually([] { return trackingState() == "Zyl disconnected"; }, 30s)) << trackingState();

    // It comes back panning, with the data held after 3 s: the service tracks it again as it
    // was, and the held pose is the truth's.
    sim.emplace(_folder, "slow-pan", std::vector<std::string>{"--hold-after", "3"});
    ASSERT_TRUE(eventually([&] { return sim->truth() && sim->truth()->step == 6000; }, 60s));
    EXPECT_EQ(awaitTruth(*sim), "");
    expectPacketsOnTruth(*sim, 20);
    // Held data is a stalled tracker: a second later the box says so, the held pose going on out.
    EXPECT_TRUE(eventually([] { return trackingState() == "Error"; }, 30s)) << trackingState();
    expectPacketsOnTruth(*sim, 20);
    expectRecordOnTruth(*sim, "Error");

    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
    EXPECT_NE(service.out().find("TERMINATE SIGNAL RECEIVED"), std::string::npos);
}

TEST_F(TrackingService, SettingsApplyWhileItRuns) {
    const Simulator sim(_folder, "static");
    nlohmann::json traced = settings(sim.environmentCode());
    traced["loggerSettings"]["consoleLevel"] = 0;
    writeSettings(traced);
    Service service(_folder);
    ASSERT_EQ(awaitTruth(sim), "") << service.out();
    auto current = getJson("/getsettings");
    ASSERT_TRUE(current);

    // The extrapolation time alone goes to the running sender.
    service.poll();
    std::size_t mark = service.out().size();
    (*current)["trackerSettings"]["extrapolationTime"] = 0.01;
    ASSERT_EQ(post("/applysettings", current->dump()), 200);
    ASSERT_TRUE(service.awaitOutput("TrackingDataProvider::setExtrapolationTime(): new value 0.01")) << service.out();
    _receiver.drain();
    EXPECT_TRUE(_receiver.next(2s));
    service.poll();
    EXPECT_FALSE(printedAfter(service, mark, "Application::stop: App stopping..."));

    // A new port: the packets move there.
    FreeDSocket moved;
    (*current)["serverSettings"]["port"] = moved.port();
    ASSERT_EQ(post("/applysettings", current->dump()), 200);
    EXPECT_EQ(awaitTruthOn(moved, sim), "");
    EXPECT_TRUE(awaitSilence(_receiver));

    // An environment whose plug-in is missing: no packets, the reason printed, waiting.
    service.poll();
    mark = service.out().size();
    (*current)["trackerSettings"]["environmentCode"] = "KestrovanixZylEnvironmentMissing~AAAA";
    ASSERT_EQ(post("/applysettings", current->dump()), 200);
    ASSERT_TRUE(service.awaitOutput("Waiting for new settings", false, 30s)) << service.out();
    const std::size_t failure = service.out().find("Failed to start app", mark);
    ASSERT_NE(failure, std::string::npos) << service.out();
    const std::string failureLine = service.out().substr(failure, service.out().find('\n', failure) - failure);
    EXPECT_NE(failureLine.find("Failed to load dynamic library: KestrovanixZylEnvironmentMissing"), std::string::npos)
        << failureLine;
    EXPECT_TRUE(awaitSilence(moved));

    // A good code again: the packets come back.
    (*current)["trackerSettings"]["environmentCode"] = sim.environmentCode();
    ASSERT_EQ(post("/applysettings", current->dump()), 200);
    EXPECT_EQ(awaitTruthOn(moved, sim), "");
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
}

TEST_F(TrackingService, StoppedBySignalItKeepsTheAcceptedSettings) {
    const Simulator sim(_folder, "static");
    writeSettings(settings(sim.environmentCode()));
    FreeDSocket moved;
    std::string posted;
    {
        Service service(_folder);
        std::optional<nlohmann::json> current;
        ASSERT_TRUE(eventually([&] { return (current = getJson("/getsettings")).has_value(); }, 30s));
        (*current)["serverSettings"]["port"] = moved.port();
        posted = current->dump();
        ASSERT_EQ(post("/applysettings", posted), 200) << service.out();
        EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
        EXPECT_NE(service.out().find("TERMINATE SIGNAL RECEIVED"), std::string::npos);
    }
    EXPECT_EQ(settingsFileText(), nlohmann::json::parse(posted).dump(4));

    Service again(_folder);
    EXPECT_TRUE(eventually([&] { return getJson("/getsettings") == nlohmann::json::parse(posted); }, 30s));
    EXPECT_EQ(awaitTruthOn(moved, sim), "");
    EXPECT_EQ(again.terminateWith(SIGINT), 0) << again.out() << again.err();
}

TEST_F(TrackingService, AKillDuringUpdatesLeavesTheOldOrTheNewSettings) {
    writeSettings(settings("KestrovanixZylEnvironmentMissing~AAAA"));
    std::optional<nlohmann::json> first;
    {
        Service service(_folder);
        ASSERT_TRUE(eventually([&] { return (first = getJson("/getsettings")).has_value(); }, 30s));
        EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
    }
    nlohmann::json second = *first;
    second["trackerSettings"]["cameraId"] = 8;
    const std::string texts[] = {first->dump(4), second.dump(4)};

    std::mt19937 random(45);
    for (int round = 0; round < 6; ++round) {
        Service service(_folder);
        ASSERT_TRUE(eventually([&] { return getJson("/getsettings").has_value(); }, 30s))
            << "round " << round << ":\n"
            << service.out() << service.err();
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread updates([&] {
            for (int i = 0; !stop; ++i) {
                if (post("/applysettings", texts[i % 2]) == 200) ++written;
            }
        });
        // Killed while it updates: after the first write, which a loaded machine can delay
        // beyond any fixed moment, at a random moment that is not a timing check.
        const bool updating = eventually([&] { return written > 0; }, 30s);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 400)(random)));
        service.signal(SIGKILL);
        service.awaitExit();
        stop = true;
        updates.join();
        ASSERT_TRUE(updating) << "round " << round << ": no update was written\n" << service.out();
        const std::string text = settingsFileText();
        EXPECT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ":\n" << text;
    }
}

TEST_F(TrackingService, GenlockWithoutItsChipFailsEachRunWhileTheWebFrontendAnswers) {
    const Simulator sim(_folder, "static");
    nlohmann::json genlock = settings(sim.environmentCode());
    genlock["serverSettings"]["sendDataOnGenlockSignal"] = true;
    genlock["loggerSettings"]["consoleLevel"] = 1;
    writeSettings(genlock);
    Service service(_folder);

    const std::string failure = "Failed to start app, what: GpioInit::addRef(): lgGpiochipOpen() failed";
    ASSERT_TRUE(service.awaitOutput("[error] Application::start: " + failure, false, 30s)) << service.out();
    const auto answered = [] {
        httplib::Client client("127.0.0.1", 80);
        client.set_connection_timeout(2s);
        return static_cast<bool>(client.Get("/"));
    };
    EXPECT_TRUE(eventually(answered, 30s));
    // The next run fails the same way, which is logged at debug level.
    ASSERT_TRUE(service.awaitOutput("[debug] Application::start: " + failure, false, 30s)) << service.out();
    EXPECT_EQ(countLogged(service, 0, "error", "Application::start: " + failure), 1u);
    EXPECT_TRUE(answered());
    EXPECT_FALSE(_receiver.next(0ms));
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
}

// Whether this network has a route to the address: a datagram socket connects only along one.
bool routeTo(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40000);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return routed;
}

// A render host the box has no route to: every run fails at its first packet and is retried. The
// FreeD output names the reason and the destination once, and what the retries repeat goes to
// debug level.
TEST_F(TrackingService, ADestinationWithoutARouteIsNamedOnceThroughTheRetries) {
    // The fixed-ports script gives the test a network of its own with only a loopback.
    if (routeTo("192.0.2.10")) GTEST_SKIP() << "this network has a route to 192.0.2.10";
    const Simulator sim(_folder, "static");
    nlohmann::json unreachable = settings(sim.environmentCode());
    unreachable["serverSettings"]["ip"] = "192.0.2.10";
    unreachable["serverSettings"]["port"] = 40000;
    unreachable["loggerSettings"]["consoleLevel"] = 1;
    writeSettings(unreachable);
    Service service(_folder);

    const std::string refused = "Server::send: cannot send to 192.0.2.10:40000: Network is unreachable";
    ASSERT_TRUE(service.awaitOutput("[error] " + refused, false, 30s)) << service.out();
    // Two retries that failed the same way.
    ASSERT_TRUE(eventually([&] { return countLogged(service, 0, "debug", refused) >= 2; }, 60s)) << service.out();
    EXPECT_EQ(countLogged(service, 0, "error", refused), 1u) << service.out();
    EXPECT_EQ(countLogged(service, 0, "critical", "TrackingDataSender::gpioCallback(): got an exception: Socket error"),
              1u);
    for (const char* routine : {"TrackingDataProvider::getTrackingData(): Device network changed, update id: ",
                                "Application::start: Starting app..."}) {
        EXPECT_EQ(countLogged(service, 0, "info", routine), 1u) << routine;
        EXPECT_GE(countLogged(service, 0, "debug", routine), 2u) << routine;
    }
    EXPECT_TRUE(eventually([] { return trackingState() == "Error"; }, 30s));
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out() << service.err();
}

}  // namespace
}  // namespace ServiceTest
