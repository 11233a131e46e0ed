// What the unchanged service program says when something goes wrong, one row for each thing a
// crew may do or meet: settings it cannot run with, a failed run, a tracker that goes or stalls,
// a failed installation, a web port it may not take. Each row checks what left the box (the
// FreeD packets on a loopback receiver) and what /status and /trackingStatus say. The rows share
// one service and, while they can, one simulated tracker.
#include "ServiceFixture.h"

#include <kestrovanix/testsupport/Eventually.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;
using KxTest::eventually;
using nlohmann::json;

struct Board {
    std::string state;    // /trackingStatus
    std::string genlock;  // /status
    double minimum = -1, average = -1, maximum = -1;

    bool sending() const { return minimum > 0 && average > 0 && maximum > 0; }
    bool silent() const { return minimum == 0 && average == 0 && maximum == 0; }
};

std::ostream& operator<<(std::ostream& out, const Board& board) {
    return out << '"' << board.state << "\", genlock \"" << board.genlock << "\", rate " << board.minimum << " / "
               << board.average << " / " << board.maximum;
}

Board board() {
    Board board;
    board.state = trackingState();
    if (const auto status = getJson("/status")) {
        board.genlock = status->value("genlocked", "");
        board.minimum = status->value("minFrequency", -1.0);
        board.average = status->value("averageFrequency", -1.0);
        board.maximum = status->value("maxFrequency", -1.0);
    }
    return board;
}

// The process's PATH with a folder in front, for the service started meanwhile.
class PathInFront {
public:
    explicit PathInFront(const std::string& folder) : _previous(std::getenv("PATH")) {
        setenv("PATH", (folder + ":" + _previous).c_str(), 1);
    }
    ~PathInFront() { setenv("PATH", _previous.c_str(), 1); }

private:
    const std::string _previous;
};

class ServiceStatus : public ServiceFixture {
protected:
    // Waits, with a bound, for the board to show what holds says; the last board seen.
    bool awaitBoard(const std::function<bool(const Board&)>& holds, Board& seen) {
        return eventually(
            [&] {
                drain();
                return holds(seen = board());
            },
            30s);
    }

    // The end of the service's output so far.
    std::size_t mark(KxTest::ChildProcess& service) {
        service.poll();
        return service.out().size();
    }

    // Timer mode at 100 Hz to the receiver, the console at debug level: a failure's repeats show.
    json runnable(const Simulator& sim) const {
        json current = settings(sim.environmentCode());
        current["loggerSettings"]["consoleLevel"] = 1;
        return current;
    }

    // A settings text the box must refuse: 304, the file as it was, the packets going on on the
    // truth, the board still tracking and sending, and the refusal's reason in the log.
    void expectRefused(Service& service, const Simulator& sim, const std::string& body, const char* reason) {
        SCOPED_TRACE(body);
        const std::string file = settingsFileText();
        const std::size_t from = mark(service);
        EXPECT_EQ(post("/applysettings", body), 304);
        EXPECT_EQ(settingsFileText(), file);
        EXPECT_EQ(awaitTruth(sim, 10s), "");
        Board seen;
        EXPECT_TRUE(awaitBoard([](const Board& b) { return b.state == "Tracking 6 DoF" && b.sending(); }, seen))
            << seen;
        EXPECT_TRUE(eventually([&] {
            service.poll();
            return printedAfter(service, from, std::string("Settings::parse: failed to read settings: ") + reason);
        })) << service.out().substr(from);
    }

    // A run that cannot be built: nothing leaves, the board says Error with no rate, and the cause
    // is logged once however often the loop retries.
    void expectRunFails(Service& service, const std::string& genlock, const std::string& cause, bool retried) {
        ASSERT_TRUE(awaitSilence(_receiver));
        Board seen;
        EXPECT_TRUE(
            awaitBoard([&](const Board& b) { return b.state == "Error" && b.genlock == genlock && b.silent(); }, seen))
            << seen;
        const std::string failure = "Application::start: Failed to start app, " + cause;
        if (retried) {
            // Wait for a repeat, which goes to debug level.
            EXPECT_TRUE(eventually([&] { return countLogged(service, _mark, "debug", failure) > 0; }, 30s))
                << service.out().substr(_mark);
        }
        EXPECT_EQ(countLogged(service, _mark, "error", failure), 1u) << service.out().substr(_mark);
    }

    // Back to settings the box runs with: the packets come back on the truth.
    void restore(const Simulator& sim) {
        ASSERT_EQ(post("/applysettings", runnable(sim).dump()), 200);
        ASSERT_EQ(awaitTruth(sim), "");
        Board seen;
        EXPECT_TRUE(awaitBoard([](const Board& b) { return b.state == "Tracking 6 DoF"; }, seen)) << seen;
    }

    std::size_t _mark = 0;
};

TEST_F(ServiceStatus, EachMishapLeavesTheBoxAndIsReportedAsItIs) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Simulator> sim(std::in_place, _folder, "static");
    writeSettings(runnable(*sim));
    const PathInFront fakePackageTools(KX_FAKE_PACKAGE_TOOLS);
    const std::string restarts = (_folder / "restarts").string();
    setenv("KX_TEST_RESTARTS", restarts.c_str(), 1);
    Service service(_folder);
    _drained = &service;
    ASSERT_EQ(awaitTruth(*sim), "") << service.out();
    const json good = runnable(*sim);
    const auto with = [&](const std::function<void(json&)>& change) {
        json changed = good;
        change(changed);
        return changed.dump();
    };
    const auto onTimer = [&](const char* key, json value) {
        return with([&](json& s) {
            s["serverSettings"]["sendDataOnGenlockSignal"] = false;
            s["serverSettings"][key] = value;
        });
    };
    const auto stablePoints = [&](bool filterOn) {
        return with([&](json& s) {
            s["trackerSettings"]["filterEnabled"] = filterOn;
            s["trackerSettings"]["filterSettings"]["numberStablePoints"] = 4294967295u;
        });
    };

    // Settings the box cannot run with, refused with their reasons.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, const char*>> bodies;  // with the refusal's reason
    } refused[] = {
        {"send rate 0 or -5",
         {{onTimer("sendDataFrequency", 0), "serverSettings.sendDataFrequency 0 is out of range"},
          {onTimer("sendDataFrequency", -5), "serverSettings.sendDataFrequency -5 is out of range"}}},
        {"destination port 0", {{onTimer("port", 0), "serverSettings.port 0 is out of range"}}},
        {"extrapolation time 1e7",
         {{with([](json& s) { s["trackerSettings"]["extrapolationTime"] = 1e7; }),
           "trackerSettings.extrapolationTime 10000000.0 is out of range: it must be from -1 to 1"}}},
        {"stable points 4294967295, filter off and on",
         {{stablePoints(false), "trackerSettings.filterSettings.numberStablePoints 4294967295 is out of range"},
          {stablePoints(true), "trackerSettings.filterSettings.numberStablePoints 4294967295 is out of range"}}},
        {"send rate 1e9",
         {{onTimer("sendDataFrequency", 1e9),
           "serverSettings.sendDataFrequency 1000000000.0 is out of range: it must be from 0.001 to 1000"}}},
        {"a body of null or []",
         {{"null", "the settings must be a JSON object, not null"},
          {"[]", "the settings must be a JSON object, not array"}}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        for (const auto& [body, reason] : row.bodies) expectRefused(service, *sim, body, reason);
    }

    {
        SCOPED_TRACE("destination port 70000, -1 or 4294967336");
        // Where a narrowed port would have sent them.
        FreeDSocket narrowed[] = {FreeDSocket(4464), FreeDSocket(65535), FreeDSocket(40)};
        expectRefused(service, *sim, onTimer("port", 70000), "serverSettings.port 70000 is out of range");
        expectRefused(service, *sim, onTimer("port", -1), "serverSettings.port -1 is out of range");
        expectRefused(service, *sim, onTimer("port", 4294967336u), "serverSettings.port 4294967336 is out of range");
        for (FreeDSocket& socket : narrowed) EXPECT_FALSE(socket.next(0ms)) << socket.port();
    }

    {
        SCOPED_TRACE("install of a version whose package command fails");
        const std::string why = "E: Version '0.9.2' for 'kestrovanix-norvo' was not found\n";
        for (const auto& [path, body] :
             {std::pair{"/install/version/:ver/?ver=0.9.2", ""}, std::pair{"/updateto", R"({"version": "0.9.2"})"}}) {
            const auto [status, answer] = postForAnswer(path, body);
            EXPECT_EQ(status, 500) << path;
            EXPECT_TRUE(answer.ends_with(why)) << answer;
        }
        EXPECT_EQ(postForAnswer("/updateto", R"({"version": "0.9.2; reboot"})"),
                  (std::pair<int, std::string>{400, "Version is not valid"}));
        // The restart is scheduled all the same, once for each installation.
        std::ifstream scheduled(restarts);
        const std::string lines{std::istreambuf_iterator<char>(scheduled), std::istreambuf_iterator<char>()};
        EXPECT_EQ(lines,
                  "--on-active=5 systemctl restart kestrovanix-norvo.service\n"
                  "--on-active=5 systemctl restart kestrovanix-norvo.service\n");
        EXPECT_EQ(awaitTruth(*sim, 10s), "");
        EXPECT_EQ(board().state, "Tracking 6 DoF");
    }

    {
        SCOPED_TRACE("environment code garbage");
        _mark = mark(service);
        ASSERT_EQ(post("/applysettings", with([](json& s) { s["trackerSettings"]["environmentCode"] = "garbage"; })),
                  200);
        ASSERT_TRUE(service.awaitOutput("Waiting for new settings", false, 30s)) << service.out().substr(_mark);
        expectRunFails(service, "Off", "", false);
        restore(*sim);
    }

    {
        SCOPED_TRACE("genlock on where no GPIO chip can be opened");
        _mark = mark(service);
        ASSERT_EQ(post("/applysettings", with([](json& s) { s["serverSettings"]["sendDataOnGenlockSignal"] = true; })),
                  200);
        expectRunFails(service, "No signal", "what: GpioInit::addRef(): lgGpiochipOpen() failed", true);
        restore(*sim);
    }

    {
        SCOPED_TRACE("tracker stopped");
        EXPECT_EQ(sim->process().terminateWith(SIGINT), 0) << sim->process().err();
        sim.reset();
        EXPECT_TRUE(awaitSilence(_receiver));
        Board seen;
        EXPECT_TRUE(awaitBoard([](const Board& b) { return b.state == "Zyl disconnected" && b.silent(); }, seen))
            << seen;
    }

    {
        SCOPED_TRACE("tracker stalled, its link up");
        // The run goes on without a tracker and takes the next one that comes.
        sim.emplace(_folder, "static");
        ASSERT_EQ(awaitTruth(*sim), "");
        _mark = mark(service);
        sim->process().signal(SIGUSR1);
        Board seen;
        EXPECT_TRUE(awaitBoard([](const Board& b) { return b.state == "Error"; }, seen)) << seen;
        // The last pose goes on going out, the same in every packet. On a loaded machine the box may
        // have been too slow for a second and report the stall while the tracker's last samples are
        // still on their way: their poses come first, and the stall may be reported again after them.
        const auto pose = [](const KxTest::FreeDPacket& p) { return std::tuple{p.x, p.y, p.z, p.pan, p.tilt, p.roll}; };
        _receiver.drain();
        std::optional<KxTest::FreeDPacket> last = _receiver.next(2s);
        ASSERT_TRUE(last);
        int same = 0;
        for (int packets = 0; same < 20 && packets < 3000; ++packets) {
            const auto next = _receiver.next(2s);
            ASSERT_TRUE(next) << "after " << packets << " packets";
            same = pose(*next) == pose(*last) ? same + 1 : 0;
            last = next;
        }
        EXPECT_EQ(same, 20) << "the pose still changes after 3000 packets";
        sim->process().signal(SIGUSR2);
        EXPECT_TRUE(awaitBoard([](const Board& b) { return b.state == "Tracking 6 DoF"; }, seen)) << seen;
        EXPECT_EQ(awaitTruth(*sim), "");
        const std::string stalled =
            "TrackingDataProvider::getTrackingData(): the tracker stalled: its sample has not changed for 1 s while "
            "its node is in the network";
        // Each report of a stall once, and each of its ends.
        const std::size_t stalls = countLogged(service, _mark, "error", stalled);
        EXPECT_GE(stalls, 1u) << service.out().substr(_mark);
        EXPECT_EQ(countLogged(service, _mark, "info",
                              "TrackingDataProvider::getTrackingData(): the tracker's samples move again"),
                  stalls)
            << service.out().substr(_mark);
    }

    _drained = nullptr;
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.err();
    unsetenv("KX_TEST_RESTARTS");
    // Reported, not checked: this test's share of the suite's time.
    std::printf("the status table took %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

TEST_F(ServiceStatus, WithoutTheRightToItsWebPortTheBoxSaysSoAndTracksOn) {
    const char* const setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << setpriv << " is missing";
    const Simulator sim(_folder, "static");
    writeSettings(runnable(sim));
    // Root without the capability that ports below 1024 need.
    KxTest::ChildProcess service(
        setpriv, {"--bounding-set", "-net_bind_service", "./kestrovanix-norvo"},
        {"KESTROVANIX_NORVO_SETTINGS_DIR=" + _folder.string() + "/", "KESTROVANIX_NORVO_TRACKER_IP=127.0.0.2"},
        "KESTROVANIX_NORVO_");
    _drained = &service;
    EXPECT_TRUE(service.awaitOutput(
        "[error] FrontendServer::run: cannot listen on 0.0.0.0:80: Permission denied; the box runs without its web "
        "frontend",
        false, 30s))
        << service.out() << service.err();
    EXPECT_EQ(awaitTruth(sim), "");
    EXPECT_FALSE(getJson("/status"));
    EXPECT_FALSE(getJson("/trackingStatus"));
    _drained = nullptr;
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.err();
}

}  // namespace
}  // namespace ServiceTest
