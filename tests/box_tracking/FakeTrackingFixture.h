#pragma once
// The provider over the fake tracking library, the real device-network library and selector,
// and a simulated tracker on 127.0.0.2.

#include "TrackingFixture.h"
#include "fake/FakeTracking.h"

#include <dlfcn.h>

namespace KxTest {

inline const fs::path fakeTrackingFile = KX_FAKE_TRACKING;

// The fake's script: the same object the provider binds, as the loader maps one file once.
inline FakeTracking& fakeTracking() {
    static FakeTracking* const fake = [] {
        void* handle = dlopen(fakeTrackingFile.c_str(), RTLD_LAZY);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        auto entry = reinterpret_cast<FakeTracking* (*)()>(dlsym(handle, "kxFakeTracking"));
        if (entry == nullptr) throw std::runtime_error("kxFakeTracking missing");
        return entry();
    }();
    return *fake;
}

class FakeTrackingTest : public TrackingProviderTest {
protected:
    FakeTrackingTest() {
        // A leak of an earlier test shows here, before its counts are cleared.
        EXPECT_EQ(fake.liveObjects, 0);
        fake = FakeTracking{};
        provide({deviceNetworkFile, selectorFile, arbitrary2dFile, fakeTrackingFile});
    }

    // A provider whose network also accepts the simulated tracker.
    TrackingDataProvider& buildForSim() {
        TrackingDataProvider::setTrackerAddress(trackerAddress);
        return build();
    }

    static Kestrovanix::Zyl::Tracking::State stateInStage(std::int32_t stage, float x = 0.5f) {
        Kestrovanix::Zyl::Tracking::State state{};
        state.pose.position = {x, 1.5f, -0.25f};
        state.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        state.velocity = {0.1f, 0.0f, 0.0f};
        state.localAngularVelocity = {9.0f, 9.0f, 9.0f};
        state.stability = {stage, 0.5f};
        return state;
    }

    FakeTracking& fake = fakeTracking();
};

}  // namespace KxTest
