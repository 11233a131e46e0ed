// The unchanged service program against the simulated tracker over TCP: the FreeD packets,
// the tracker going away and coming back, and a run that cannot start.
#include "ServiceFixture.h"

#include <kestrovanix/testsupport/Eventually.h>

#include <httplib.h>

#include <csignal>
#include <cstdio>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;
using KxTest::eventually;

class TrackingService : public ServiceFixture {
protected:
    // Waits, with a bound, for a packet on the simulator's truth; its last differences when none.
    std::string awaitTruth(const Simulator& sim, std::chrono::seconds limit = 60s) {
        std::string last = "no packet";
        const bool near = eventually(
            [&] {
                const auto packet = _receiver.next(1s);
                const auto truth = sim.truth();
                if (!packet || !truth) return false;
                last = differences(*packet, expectedFields(*truth, _placement));
                return last.empty();
            },
            limit);
        return near ? std::string{} : last;
    }

    // Checks count packets in a row: camera 7, no lens, on the truth. The achieved rate is printed.
    void expectPacketsOnTruth(const Simulator& sim, int count) {
        _receiver.drain();
        const auto start = std::chrono::steady_clock::now();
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
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("achieved rate: %.1f packets/s over %d packets\n", count / seconds, count);
        EXPECT_EQ(_receiver.refused(), 0);
    }
};

TEST_F(TrackingService, SendsTheCameraPoseOfTheTruthAndFollowsTheTrackerAwayAndBack) {
    std::optional<Simulator> sim;
    sim.emplace(_folder, "static");
    writeSettings(settings(sim->environmentCode()));
    Service service(_folder);

    ASSERT_EQ(awaitTruth(*sim), "") << service.out();
    expectPacketsOnTruth(*sim, 100);

    // The tracker goes: the packets stop.
    EXPECT_EQ(sim->process().terminateWith(SIGINT), 0);
    sim.reset();
    ASSERT_TRUE(eventually(
        [&] {
            _receiver.drain();
            return !_receiver.next(1s);
        },
        30s));

    // It comes back panning, with the data held after 3 s: the service tracks it again as it
    // was, and the held pose is the truth's.
    sim.emplace(_folder, "slow-pan", std::vector<std::string>{"--hold-after", "3"});
    ASSERT_TRUE(eventually([&] { return sim->truth() && sim->truth()->step == 6000; }, 60s));
    EXPECT_EQ(awaitTruth(*sim), "");
    expectPacketsOnTruth(*sim, 20);

    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out();
    EXPECT_NE(service.out().find("TERMINATE SIGNAL RECEIVED"), std::string::npos);
}

TEST_F(TrackingService, GenlockWithoutItsChipFailsEachRunWhileTheWebFrontendAnswers) {
    const Simulator sim(_folder, "static");
    nlohmann::json genlock = settings(sim.environmentCode());
    genlock["serverSettings"]["sendDataOnGenlockSignal"] = true;
    writeSettings(genlock);
    Service service(_folder);

    const std::string failure = "Failed to start app, what: GpioInit::addRef(): lgGpiochipOpen() failed";
    ASSERT_TRUE(service.awaitOutput(failure, false, 30s)) << service.out();
    const auto answered = [] {
        httplib::Client client("127.0.0.1", 80);
        client.set_connection_timeout(2s);
        return static_cast<bool>(client.Get("/"));
    };
    EXPECT_TRUE(eventually(answered, 30s));
    // The next run fails the same way.
    ASSERT_TRUE(eventually(
        [&] {
            service.poll();
            const std::string& out = service.out();
            return out.find(failure, out.find(failure) + 1) != std::string::npos;
        },
        30s))
        << service.out();
    EXPECT_TRUE(answered());
    EXPECT_FALSE(_receiver.next(0ms));
    EXPECT_EQ(service.terminateWith(SIGINT), 0) << service.out();
}

}  // namespace
}  // namespace ServiceTest
