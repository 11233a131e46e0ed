// A tracking library with scripted answers, bound by the provider like the real one.

#include "FakeTracking.h"

#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/tracking/ILibrary.h>
#include <kestrovanix/tracking/ITrackingCotask.h>
#include <kestrovanix/tracking/ITrackingDataCotask.h>

#include <stdexcept>
#include <string_view>

namespace {

using namespace Kestrovanix::InterfaceContract;
namespace DeviceNetwork = Kestrovanix::DeviceNetwork;
namespace Tracking = Kestrovanix::Zyl::Tracking;
using KestrovanixMath::poseP3Q;

// The one script of this library. The fakes look up their answers here on each call and note here
// what they were asked, so a changed answer reaches objects that already exist. Only the
// SharedCount members are atomic; change the others while no call into the library runs.
KxTest::FakeTracking script;

// An empty optional means success. The start and state calls note their arguments before they come
// here, so a scripted failure still leaves a trace of the request.
void failWith(const std::optional<std::string>& error) {
    if (error) throw std::runtime_error(*error);
}

// Counts itself among the live objects and records its freeing under its name.
class Counted {
public:
    explicit Counted(const char* name) : _name(name) { ++script.liveObjects; }
    // Freeing lowers the count and appends the name, so the order of names in freed is the order
    // of destruction.
    ~Counted() {
        --script.liveObjects;
        script.freed.emplace_back(_name);
    }
    // A copy would lower liveObjects when destroyed without ever having raised it.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    // Only the pointer is kept; the names passed here are string literals, which live long enough.
    const char* _name;
};

class FakeCotask : public Implements<FakeCotask, InterfacedObject, Tracking::ITrackingCotask> {
public:
    explicit FakeCotask(Kestrovanix::Zyl::Environment::IEnvironment environment)
        : _environment(std::move(environment)) {}

    // With two cotasks started, finishStartedTasks() sets the limit to 2: numbers 1 and 2 report
    // finished, while a third, started later, still runs because 3 <= 2 is false.
    void isTaskFinished(LongBool& finished) const { finished = _number <= script.finishedUpTo.value.load(); }
    void getExtrapolatedState(const poseP3Q<float>& placement, float seconds, Tracking::State& state) const {
        script.askedPlacement = placement;
        script.askedSeconds = seconds;
        failWith(script.extrapolatedError);
        state = script.extrapolated;
    }
    void getState(float seconds, Tracking::State& state) const {
        script.askedStateSpan = seconds;
        failWith(script.stateError);
        state = script.current;
    }

private:
    Counted _counted{"cotask"};
    // The atomic increment gives the first cotask number 1, so the initial limit of 0 leaves it
    // running.
    const int _number = ++script.cotasksStarted.value;
    Kestrovanix::Zyl::Environment::IEnvironment _environment;  // kept as the real cotask keeps it
};

class FakeConstructor : public Implements<FakeConstructor, InterfacedObject, Tracking::ITrackingCotaskConstructor> {
public:
    void isSupported(const DeviceNetwork::INetwork&, DeviceNetwork::NodeHandle, LongBool& supported) const {
        supported = true;
    }
    void findSupportedNodes(const DeviceNetwork::INetwork& network,
                            std::vector<DeviceNetwork::NodeHandle>& nodes) const {
        // An engaged but empty list answers "no nodes"; only an unset one falls back to the
        // network.
        if (script.supportedNodes) {
            nodes = *script.supportedNodes;
        } else {
            network.getNodes(nodes);
        }
    }
    void startTask(const DeviceNetwork::INetwork& network, DeviceNetwork::NodeHandle node,
                   const Kestrovanix::Zyl::Environment::IEnvironment& environment,
                   Tracking::ITrackingCotask& cotask) const {
        // Noted before the scripted failure, so startedOn also holds the nodes of attempts that
        // failed.
        script.startedOn.push_back(node);
        // The flag is only ever lowered here, so one bad call stays visible after later good ones.
        if (!network || !environment) script.startedWithNetworkAndEnvironment = false;
        failWith(script.startError);
        // Succeeds without a task: the caller gets an empty reference and cotasksStarted does not
        // move.
        if (script.emptyCotask) {
            cotask = {};
            return;
        }
        cotask = ObjectPtr<FakeCotask>::create(environment).as<Tracking::ITrackingCotask>();
    }

private:
    Counted _counted{"constructor"};
};

class FakeLibrary : public Implements<FakeLibrary, InterfacedObject, Tracking::ILibrary> {
public:
    void createPlacement(std::string_view, poseP3Q<float>& placement) {
        failWith(script.placementError);
        placement = script.placement;
    }
    void encodePlacement(const KestrovanixMath::vector<float, 3>&, const KestrovanixMath::vector<float, 3>&,
                         std::string&) {
        // Throws instead of returning an invented answer that a test could mistake for a scripted
        // one.
        throw std::logic_error("not scripted");
    }
    void createTrackingCotaskConstructor(Tracking::ITrackingCotaskConstructor& constructor) {
        constructor = script.emptyConstructor
                          ? Tracking::ITrackingCotaskConstructor()
                          : ObjectPtr<FakeConstructor>::create().as<Tracking::ITrackingCotaskConstructor>();
    }
    void createTrackingDataCotaskConstructor(Tracking::ITrackingDataCotaskConstructor&) {
        throw std::logic_error("not scripted");
    }

private:
    Counted _counted{"library"};
};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up by that text. The pointer refers to
// static storage: callers must not free it, nor use it after the library is unloaded.
extern "C" KX_EXPORT KxTest::FakeTracking* kxFakeTracking() {
    return &script;
}

KX_LIBRARY_ENTRY_POINT(FakeLibrary, Tracking::ILibrary)
