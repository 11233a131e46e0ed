// Which nodes keep a link through its set-up bound, over the simulated tracker's in-memory link:
// the real node table, node streams and registry, property loads that the test lets through,
// and a clock that moves only when the test moves it.
#include "LogRecorder.h"
#include "SimLink.h"

#include <kestrovanix/testsupport/FakeClock.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using Cause = KeepingNodes::Cause;
using Sim::NodeConfig;
using Sim::SimTracker;

// Holds the registry's property loads until the test opens it; a load then succeeds when the
// test's rule says so.
class LoadGate {
public:
    bool load(const DeviceBox::DevicePtr& node) {
        std::unique_lock lock(_mutex);
        ++_waiting;
        _changed.wait(lock, [this] { return _open; });
        --_waiting;
        return _succeeds(*node);
    }
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    bool waiting() const {
        std::lock_guard lock(_mutex);
        return _waiting != 0;
    }
    void succeedWhen(std::function<bool(const VirtualDevice&)> rule) {
        std::lock_guard lock(_mutex);
        _succeeds = std::move(rule);
    }

private:
    mutable std::mutex _mutex;  // guards the fields below
    std::condition_variable _changed;
    bool _open = false;
    size_t _waiting = 0;
    std::function<bool(const VirtualDevice&)> _succeeds = [](const VirtualDevice&) { return true; };
};

class KeepingNodesTest : public ::testing::Test {
protected:
    ~KeepingNodesTest() override { gate.open(); }

    void start(std::vector<NodeConfig> nodes) {
        link.emplace(
            std::move(nodes), [this](const DeviceBox::DevicePtr& node) { return gate.load(node); }, clock.function());
    }
    KeepingNodes::Hold hold() const { return link->sync.keepingNodes().hold(); }
    // The hold once it is kept, or once it is not.
    KeepingNodes::Hold holdWhenKept(bool kept) const {
        KeepingNodes::Hold now;
        eventually([&] { return (now = hold()).kept == kept; });
        return now;
    }
    KxTest::FakeClock::TimePoint tick() {
        clock.advance(1s);
        return clock.now();
    }
    bool logged(const std::string& text, size_t count) {
        return eventually([&] { return log.count(text) == count; });
    }

    LogRecorder log;
    KxTest::FakeClock clock;
    LoadGate gate;
    std::optional<SimLink> link;
};

TEST_F(KeepingNodesTest, OnlyACompleteNodeKeepsTheLinkAndItsGoingStartsTheTimeWithoutOne) {
    const auto started = clock.now();
    gate.succeedWhen([](const VirtualDevice& node) { return node.parentSessionId() == Services::NoParent; });
    start(SimTracker::rootAndChild());
    ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
    auto now = hold();
    EXPECT_FALSE(now.kept) << "a bound node that is not complete keeps nothing";
    EXPECT_EQ(now.since, started);
    EXPECT_EQ(now.cause, Cause::Start);

    const auto complete = tick();
    gate.open();
    now = holdWhenKept(true);
    EXPECT_EQ(now.since, complete);
    // The child's load failed: registered and never complete, it changes nothing.
    ASSERT_TRUE(logged("complete with bad status", 1));
    EXPECT_TRUE(hold().kept);

    const auto gone = tick();
    link->tracker.sendDisconnect(0);
    now = holdWhenKept(false);
    EXPECT_EQ(now.since, gone);
    EXPECT_EQ(now.cause, Cause::LastNodeWent);
}

TEST_F(KeepingNodesTest, TheStreamBegunAgainLeavesTheNodesBoundBeforeKeepingNothing) {
    gate.open();
    start({NodeConfig{}});
    holdWhenKept(true);

    const auto again = tick();
    link->tracker.sendBind(0);
    auto now = holdWhenKept(false);
    EXPECT_EQ(now.since, again);
    EXPECT_EQ(now.cause, Cause::StreamBegunAgain);
    EXPECT_EQ(link->box->getNodes().size(), 1u) << "the node is still listed";

    // It goes: it kept nothing, so the time without a node still runs from the stream's start.
    tick();
    link->tracker.sendDisconnect(0);
    ASSERT_TRUE(link->registered(0));
    now = hold();
    EXPECT_FALSE(now.kept);
    EXPECT_EQ(now.since, again);
    EXPECT_EQ(now.cause, Cause::StreamBegunAgain);

    // A node whose Bind is taken after that one keeps the link once complete.
    const auto bound = tick();
    link->tracker.sendBind(0);
    now = holdWhenKept(true);
    EXPECT_EQ(now.since, bound);
}

TEST_F(KeepingNodesTest, ANodeBoundBeforeTheStreamBeganAgainKeepsNothingWhenItCompletesAfter) {
    start({NodeConfig{}});
    ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
    const auto again = tick();
    link->tracker.sendBind(0);
    ASSERT_TRUE(logged("Bind for existing device", 1));
    gate.open();
    ASSERT_TRUE(link->registered(1));
    const auto now = hold();
    EXPECT_FALSE(now.kept);
    EXPECT_EQ(now.since, again);
    EXPECT_EQ(now.cause, Cause::StreamBegunAgain);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test
