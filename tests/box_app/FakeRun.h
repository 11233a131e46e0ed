#pragma once
// The run the application builds in tests: it records what the application asks of it, ends when
// the test (or the application) says so, and is torn down when the application's last copy goes.

#include "Application.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace KxTest {

class FakeRun : public Application::Run {
public:
    explicit FakeRun(std::promise<void> promise) : _promise(std::move(promise)) {}
    void stop() override {
        ++stops;
        if (onStop) onStop();
        finish([&] { _promise.set_value(); });
        if (onStopped) onStopped();
    }
    void setSettings(const std::optional<Settings>& settings) override {
        const std::lock_guard lock(_mutex);
        _settings.push_back(settings);
    }
    void fail(std::exception_ptr error) {
        finish([&] { _promise.set_exception(error); });
    }
    std::vector<std::optional<Settings>> settingsCalls() const {
        const std::lock_guard lock(_mutex);
        return _settings;
    }

    void tearDown() {
        if (onTeardown) onTeardown();
        tornDown = true;
    }

    std::atomic<int> stops{0};
    std::atomic<bool> tornDown{false};
    // Set before the run is handed over. Runs in each stop, on the caller's thread, before the run
    // ends and after it.
    std::function<void()> onStop;
    std::function<void()> onStopped;
    // Runs in the teardown, on the thread that drops the application's last copy.
    std::function<void()> onTeardown;

private:
    void finish(const std::function<void()>& end) {
        const std::lock_guard lock(_mutex);
        if (_ended) return;
        _ended = true;
        end();
    }

    mutable std::mutex _mutex;  // guards the members below
    std::promise<void> _promise;
    bool _ended = false;
    std::vector<std::optional<Settings>> _settings;
};

// What the application holds of a fake run: dropping its last copy tears the run down, while the
// record of the run stays with the test.
class HeldFakeRun : public Application::Run {
public:
    explicit HeldFakeRun(std::shared_ptr<FakeRun> run) : _run(std::move(run)) {}
    ~HeldFakeRun() override { _run->tearDown(); }
    HeldFakeRun(const HeldFakeRun&) = delete;
    HeldFakeRun& operator=(const HeldFakeRun&) = delete;

    void stop() override { _run->stop(); }
    void setSettings(const std::optional<Settings>& settings) override { _run->setSettings(settings); }

private:
    const std::shared_ptr<FakeRun> _run;
};

// The factory's record: every run it was asked for, in order. onBuild runs before the run is
// handed over and may throw to fail the start.
class FakeRuns {
public:
    std::function<void(int index, FakeRun& run)> onBuild;

    Application::RunFactory factory() {
        return [this](std::promise<void> promise) -> std::shared_ptr<Application::Run> {
            auto run = std::make_shared<FakeRun>(std::move(promise));
            int index = 0;
            {
                const std::lock_guard lock(_mutex);
                index = static_cast<int>(_runs.size());
                _runs.push_back(run);
            }
            if (onBuild) onBuild(index, *run);
            return std::make_shared<HeldFakeRun>(run);
        };
    }
    int count() const {
        const std::lock_guard lock(_mutex);
        return static_cast<int>(_runs.size());
    }
    std::shared_ptr<FakeRun> at(int index) const {
        const std::lock_guard lock(_mutex);
        return _runs.at(index);
    }

private:
    mutable std::mutex _mutex;  // guards _runs
    std::vector<std::shared_ptr<FakeRun>> _runs;
};

}  // namespace KxTest
