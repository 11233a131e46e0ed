/*
 * Replaces real devices and their encoders with scripted ones, so that an encoder manager can be
 * driven through plugging, slow or hanging starts and blocked destruction. The manager reaches the
 * bench through managerSeams: enumerate lists the attached devices and create builds an encoder
 * that shares the script of its device. Tests steer encoders through that script, hold them at
 * blocking points until a release call, and read the order of events from the log. Encoders refer
 * to the bench's log and call back into the bench, so they must be gone before it is.
 */
#pragma once
// Scripted lens encoders for the encoder manager: a bench of devices that tests plug and unplug,
// and a factory that makes a fake encoder per device from the device's script. Every encoder runs
// a thread of its own while it lives, so that tests can see when encoder threads end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoders/EncoderManager.h"
#include "encoders/ILensEncoder.h"
#include "encoders/IUsbDeviceInfo.h"

namespace Kestrovanix::LensEncoderWrapper::Testing {

// How the encoders of one device behave; the test may change it at any time.
struct EncoderScript {
    // Chooses which values a reading carries: single alone when false, or zoom, focus and iris
    // without single when true.
    std::atomic<bool> multipleValues{false};
    std::atomic<int> single{0};
    std::atomic<int> focus{0};
    std::atomic<int> zoom{0};
    std::atomic<int> iris{0};
    // Answered by isRunning as it stands; start and stop do not change it, so a test sets it to
    // false to play an encoder that died.
    std::atomic<bool> running{true};
    std::atomic<bool> startFails{false};
    // How long start takes, as the open of a slow device does.
    std::atomic<std::chrono::milliseconds> startTime{std::chrono::milliseconds(0)};
    // start waits for the bench's releaseStarts, as the open of a device that hangs does.
    std::atomic<bool> blockStart{false};
    // Holds the encoder's destructor until releaseDestructors, after it has logged "destroying".
    std::atomic<bool> blockDestructor{false};
};

// What happened, in order, across all threads.
class EventLog {
public:
    void add(const std::string& event) {
        const std::lock_guard lock(_mutex);
        _events.push_back(event);
    }
    std::vector<std::string> events() const {
        const std::lock_guard lock(_mutex);
        return _events;
    }
    // Counts entries equal to the whole text, for example "start " followed by the full device
    // identifier; a part of an entry does not match.
    int count(const std::string& event) const {
        const auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
};

// An encoder whose answers come from the shared script at the moment of each call. Its thread does
// no work; it waits for the destructor and logs its own end.
class FakeLensEncoder : public Common::ILensEncoder {
public:
    FakeLensEncoder(std::string identifier, std::shared_ptr<EncoderScript> script, EventLog& log,
                    std::function<void()> awaitRelease, std::function<void()> awaitStartRelease)
        : _identifier(std::move(identifier)),
          _script(std::move(script)),
          _log(log),
          _awaitRelease(std::move(awaitRelease)),
          _awaitStartRelease(std::move(awaitStartRelease)),
          _thread([this] { threadMain(); }) {}
    // Logs "destroying", waits if the script says so, then ends the thread and joins it. The join
    // makes "thread ended" appear in the log before the destructor returns.
    ~FakeLensEncoder() override {
        _log.add("destroying " + _identifier);
        if (_script->blockDestructor) _awaitRelease();
        {
            // Set under the mutex, so the thread cannot miss the change between testing _ending
            // and going to sleep.
            const std::lock_guard lock(_mutex);
            _ending = true;
        }
        _end.notify_all();
        _thread.join();
    }

    // The event is logged before any waiting, so a test can see that a start has begun while it
    // still hangs. startFails is read last and can therefore be changed during the wait.
    bool start() override {
        _log.add("start " + _identifier);
        if (_script->blockStart) _awaitStartRelease();
        std::this_thread::sleep_for(_script->startTime.load());
        return !_script->startFails;
    }
    void stop() override { _log.add("stop " + _identifier); }
    bool isRunning() const override { return _script->running; }
    std::unique_ptr<Common::IEncoderState> getLastState() const override { return std::make_unique<State>(*_script); }
    std::optional<Common::EncoderValues> getLastValues() const override {
        const State state(*_script);
        return Common::EncoderValues{state.getSingleValue(), state.getZoomValue(), state.getFocusValue(),
                                     state.getIrisValue()};
    }
    bool doesProvideMultipleValues() const override { return _script->multipleValues; }
    std::string getDeviceIdentifier() const override { return _identifier; }

private:
    // A copy of the script's values at construction, so later script changes do not alter a
    // reading already handed out. The atomics are loaded one by one, so a change made meanwhile
    // may be seen in part.
    class State : public Common::IEncoderState {
    public:
        explicit State(const EncoderScript& script)
            : _single(script.single),
              _focus(script.focus),
              _zoom(script.zoom),
              _iris(script.iris),
              _multiple(script.multipleValues) {}
        std::optional<int> getSingleValue() const override { return only(!_multiple, _single); }
        std::optional<int> getZoomValue() const override { return only(_multiple, _zoom); }
        std::optional<int> getFocusValue() const override { return only(_multiple, _focus); }
        std::optional<int> getIrisValue() const override { return only(_multiple, _iris); }

    private:
        // With single 5, zoom 7 and multipleValues false, the single value is 5 and zoom is
        // nullopt; with true, single is nullopt and zoom is 7.
        static std::optional<int> only(bool given, int value) { return given ? std::optional(value) : std::nullopt; }
        int _single, _focus, _zoom, _iris;
        bool _multiple;
    };

    void threadMain() {
        std::unique_lock lock(_mutex);
        _end.wait(lock, [this] { return _ending; });
        _log.add("thread ended " + _identifier);
    }

    std::string _identifier;
    std::shared_ptr<EncoderScript> _script;
    EventLog& _log;
    std::function<void()> _awaitRelease;
    std::function<void()> _awaitStartRelease;
    std::mutex _mutex;  // guards _ending
    std::condition_variable _end;
    bool _ending = false;
    // Declared last because the thread starts in the initializer list and uses the mutex, the
    // condition and _ending at once.
    std::thread _thread;
};

// The attached devices and the factory over them.
class EncoderBench {
public:
    using Devices = std::vector<std::shared_ptr<Common::IUsbDeviceInfo>>;

    // Lets encoders still held in a start or destructor go on, so that no thread stays blocked on
    // the bench.
    ~EncoderBench() {
        releaseStarts();
        releaseDestructors();
    }

    // A device whose identifier is "model (S/N: serial)"; prepared before a running finder can see it.
    std::shared_ptr<EncoderScript> plug(const std::string& model, const std::string& serial,
                                        const std::function<void(EncoderScript&)>& prepare = {}) {
        auto info = std::make_shared<Common::IUsbDeviceInfo>();
        info->modelName = model;
        info->serialNumber = std::wstring(serial.begin(), serial.end());
        info->encoderType = Common::EncoderType::CanonRfPza;
        const std::lock_guard lock(_mutex);
        // Scripts are kept by identifier and survive unplug, so a device plugged again gets its
        // former script with the former settings.
        auto& script = _scripts[info->getDeviceIdentifier()];
        if (!script) script = std::make_shared<EncoderScript>();
        // Runs with the bench's mutex held, so prepare must not call the bench's locking methods.
        if (prepare) prepare(*script);
        _attached[info->getStableKey()] = info;
        return script;
    }
    void unplug(const std::string& model, const std::string& serial) {
        Common::IUsbDeviceInfo info;
        info.modelName = model;
        info.serialNumber = std::wstring(serial.begin(), serial.end());
        // The same three fields are set as in plug, so that the stable key comes out equal.
        // Erasing a key that is not attached does nothing.
        info.encoderType = Common::EncoderType::CanonRfPza;
        const std::lock_guard lock(_mutex);
        _attached.erase(info.getStableKey());
    }

    Devices enumerate() {
        const std::lock_guard lock(_mutex);
        ++_passes;
        Devices devices;
        // The devices come in the order of their stable keys, not in the order they were plugged.
        for (const auto& [key, info] : _attached) devices.push_back(info);
        return devices;
    }
    // An encoder manager's seams over this bench, without the HID library.
    EncoderManager::Seams managerSeams(std::chrono::milliseconds passPeriod) {
        EncoderManager::Seams seams;
        seams.enumerate = [this] { return enumerate(); };
        seams.create = [this](const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger>) {
            return create(info);
        };
        seams.hid.init = [] { return 0; };
        seams.hid.exit = [] { return 0; };
        seams.passPeriod = passPeriod;
        return seams;
    }
    std::shared_ptr<Common::ILensEncoder> create(const Common::IUsbDeviceInfo& info) {
        const std::lock_guard lock(_mutex);
        const std::string identifier = info.getDeviceIdentifier();
        ++_created[identifier];
        // Throws std::out_of_range for a device that was never plugged. The two lambdas run later,
        // from the encoder's destructor and start, and take the mutex themselves.
        return std::make_shared<FakeLensEncoder>(
            identifier, _scripts.at(identifier), log, [this] { awaitRelease(_released); },
            [this] { awaitRelease(_startsReleased); });
    }

    int passes() const {
        const std::lock_guard lock(_mutex);
        return _passes;
    }
    int created(const std::string& identifier) const {
        const std::lock_guard lock(_mutex);
        const auto found = _created.find(identifier);
        return found == _created.end() ? 0 : found->second;
    }
    // Lets every blocked encoder destructor go on.
    void releaseDestructors() { release(_released); }
    // Lets every blocked encoder start go on.
    void releaseStarts() { release(_startsReleased); }

    EventLog log;

private:
    // The flag is not reset, so after one release later starts or destructors of that kind no
    // longer block.
    void release(bool& released) {
        const std::lock_guard lock(_mutex);
        released = true;
        _releasedChanged.notify_all();
    }
    // Takes the flag by reference because the predicate must see its change. Both flags share one
    // condition variable, and each waiter rechecks its own flag on waking.
    void awaitRelease(const bool& released) {
        std::unique_lock lock(_mutex);
        _releasedChanged.wait(lock, [&] { return released; });
    }

    mutable std::mutex _mutex;  // guards everything below
    std::condition_variable _releasedChanged;
    std::map<std::string, std::shared_ptr<Common::IUsbDeviceInfo>> _attached;
    std::map<std::string, std::shared_ptr<EncoderScript>> _scripts;
    std::map<std::string, int> _created;
    int _passes = 0;
    bool _released = false;
    bool _startsReleased = false;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing
