#pragma once
// What the fake tracking library answers and what it saw, shared by the library and the tests.
// The tests reach the library's one instance through its exported kxFakeTracking().

#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/tracking/State.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace KxTest {

// A counter that any thread may change, copied with the rest of the script.
struct SharedCount {
    std::atomic<int> value{0};

    SharedCount() = default;
    SharedCount(const SharedCount& other) : value(other.value.load()) {}
    SharedCount& operator=(const SharedCount& other) {
        value = other.value.load();
        return *this;
    }
};

struct FakeTracking {
    // Answers.
    std::optional<std::string> placementError;  // createPlacement fails with this message
    KestrovanixMath::poseP3Q<float> placement{{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
    bool emptyConstructor = false;
    // Empty: the network's own nodes.
    std::optional<std::vector<Kestrovanix::DeviceNetwork::NodeHandle>> supportedNodes;
    std::optional<std::string> startError;  // startTask fails with this message
    bool emptyCotask = false;
    // The running cotask's answers. Cotasks are numbered from 1 as they start; those up to this
    // number report finished.
    SharedCount finishedUpTo;
    Kestrovanix::Zyl::Tracking::State extrapolated{};
    Kestrovanix::Zyl::Tracking::State current{};
    std::optional<std::string> extrapolatedError;
    std::optional<std::string> stateError;

    // What it saw.
    std::vector<Kestrovanix::DeviceNetwork::NodeHandle> startedOn;
    SharedCount cotasksStarted;
    bool startedWithNetworkAndEnvironment = true;  // every startTask had both
    std::optional<KestrovanixMath::poseP3Q<float>> askedPlacement;
    std::optional<float> askedSeconds;
    std::optional<float> askedStateSpan;
    int liveObjects = 0;  // library roots, constructors and cotasks not yet freed
    // "library", "constructor" or "cotask" for every object freed, in order.
    std::vector<std::string> freed;

    // Ends every task started so far, from any thread.
    void finishStartedTasks() { finishedUpTo.value = cotasksStarted.value.load(); }
};

}  // namespace KxTest

extern "C" KxTest::FakeTracking* kxFakeTracking();
