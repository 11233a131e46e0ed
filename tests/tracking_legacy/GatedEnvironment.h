#pragma once
// An environment for the optimizer thread whose answers the test writes, and which holds the
// thread at the start of each batch's identification until the test lets it through: the
// thread asks isMutable once at start-up and once per batch, so between two gate passes the
// test knows exactly which batches the thread has taken.

#include "LegacyFixtures.h"

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/environment/IEnvironment.h>
#include <kestrovanix/math/poseP3Q.h>
#include <kestrovanix/tracking/legacy/IMutableEnvironment.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace LegacyTest {

using Kestrovanix::InterfaceContract::LongBool;
using Pose = KestrovanixMath::poseP3Q<float>;
using vec2 = KestrovanixMath::vector<float, 2>;
using mat23 = KestrovanixMath::matrix<float, 2, 3>;

// What the environment answers and what it was asked; read and written under the mutex.
struct Script {
    struct MatchAnswer {
        std::vector<MarkerIndex> indices;
        Pose pose;
    };
    struct AddedFrame {
        std::vector<float> sizes;
        std::vector<vec3> rays;
        std::vector<vec2> middles;
        float sphereD = 0;
        vec3 up;
        std::vector<mat23> derivatives;
    };

    bool mutableMarkers = false;
    std::vector<vec3> markers;
    std::optional<MatchAnswer> match;          // none: the match fails
    std::vector<MarkerIndex> matchByPosition;  // the same answer every time
    std::int32_t revision = 0;
    std::string failOn;  // the call that fails next, once, with "scripted failure"

    int getMarkersCalls = 0;
    int matchCalls = 0;
    int positionCalls = 0;
    std::vector<vec3> lastMatchRays;
    std::vector<vec3> lastPositionRays;
    vec3 lastPosition;
    std::vector<AddedFrame> added;

    void fail(const char* call) {
        if (failOn != call) return;
        failOn.clear();
        throw std::runtime_error("scripted failure");
    }
};

class Gate {
public:
    // Holds the calling (optimizer) thread until the test lets it pass.
    void pass() {
        std::unique_lock lock(_mutex);
        const std::uint64_t ticket = ++_arrived;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open || _released >= ticket; });
    }
    // Lets the held thread go on and waits until it is held again.
    void releaseAndAwait() {
        std::unique_lock lock(_mutex);
        ++_released;
        _changed.notify_all();
        awaitHeld(lock);
    }
    void awaitHeld() {
        std::unique_lock lock(_mutex);
        awaitHeld(lock);
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

private:
    void awaitHeld(std::unique_lock<std::mutex>& lock) {
        ASSERT_TRUE(_changed.wait_for(lock, std::chrono::seconds(10), [&] { return _open || _arrived > _released; }))
            << "the optimizer thread never reached the gate";
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::uint64_t _arrived = 0;
    std::uint64_t _released = 0;
    bool _open = false;
};

class ScriptedBehaviour {
public:
    template <typename F>
    auto script(F&& f) {
        std::lock_guard lock(_mutex);
        return f(_script);
    }
    Gate& gate() { return _gate; }

    void isMutable(LongBool& m) {
        _gate.pass();
        std::lock_guard lock(_mutex);
        _script.fail("isMutable");
        m = _script.mutableMarkers;
    }
    void getMarkers(std::vector<vec3>& out) {
        std::lock_guard lock(_mutex);
        _script.fail("getMarkers");
        ++_script.getMarkersCalls;
        out = _script.markers;
    }
    void filterRay(const vec3&, const vec3&, LongBool& accepted) { accepted = true; }
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& indices, Pose& pose, LongBool& ok) {
        std::lock_guard lock(_mutex);
        _script.fail("match");
        ++_script.matchCalls;
        _script.lastMatchRays.assign(rays.begin(), rays.end());
        indices.assign(rays.size(), NoMarker);
        ok = _script.match.has_value();
        if (!ok) return;
        indices = _script.match->indices;
        pose = _script.match->pose;
    }
    void matchByPosition(std::span<const vec3> rays, const vec3& position, std::vector<MarkerIndex>& indices) {
        std::lock_guard lock(_mutex);
        _script.fail("matchByPosition");
        ++_script.positionCalls;
        _script.lastPositionRays.assign(rays.begin(), rays.end());
        _script.lastPosition = position;
        indices = _script.matchByPosition;
    }

protected:
    std::mutex _mutex;
    Script _script;
    Gate _gate;
};

using Kestrovanix::InterfaceContract::Implements;
using Kestrovanix::InterfaceContract::InterfacedObject;
using Kestrovanix::Zyl::Environment::IEnvironment;

class GatedEnvironment : public Implements<GatedEnvironment, InterfacedObject, IEnvironment>,
                         public ScriptedBehaviour {};

class GatedMutableEnvironment
    : public Implements<GatedMutableEnvironment, InterfacedObject, IEnvironment, IMutableEnvironment>,
      public ScriptedBehaviour {
public:
    void addFrame(std::span<const float> sizes, std::span<const vec3> rays, std::span<const vec2> middles,
                  float sphereD, const vec3& up, std::span<const mat23> derivatives, LongBool& out) {
        std::lock_guard lock(_mutex);
        _script.fail("addFrame");
        _script.added.push_back({{sizes.begin(), sizes.end()},
                                 {rays.begin(), rays.end()},
                                 {middles.begin(), middles.end()},
                                 sphereD,
                                 up,
                                 {derivatives.begin(), derivatives.end()}});
        out = true;
    }
    void getRevision(std::int32_t& revision) {
        std::lock_guard lock(_mutex);
        revision = _script.revision;
    }
};

// Opens the gate when it goes out of scope, so that the optimizer thread can take the stop
// request before its owner joins it.
struct OpenAtEnd {
    ScriptedBehaviour& environment;
    ~OpenAtEnd() { environment.gate().open(); }
};

}  // namespace LegacyTest
