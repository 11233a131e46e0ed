/*
 * Gives Application bodies that look up the one installed TestApplication and hand out its parts.
 * The constructor registers the object and the destructor removes it; accessors go through
 * current(), which throws when nothing is installed, and mostly through need(), which throws on an
 * empty part. terminate() and restartOnSettingsUpdate() write records into the object under its
 * own mutex, and the getters return copies. The lock on the pointer ends before the reference is
 * used, so the object must outlive calls from other threads.
 */
#include "kestrovanix/boxtest/TestApplication.h"

#include "settings/SettingsProvider.h"

#include <stdexcept>
#include <string>

namespace {

std::mutex installedMutex;  // guards installed
KxTest::TestApplication* installed = nullptr;

KxTest::TestApplication& current() {
    const std::lock_guard lock(installedMutex);
    if (installed == nullptr) throw std::logic_error("Application: the test installed no TestApplication");
    return *installed;
}

template <class Part>
Part need(Part part, const char* name) {
    if (!part) throw std::logic_error(std::string("Application: the test installed no ") + name);
    return part;
}

}  // namespace

namespace KxTest {

TestApplication::TestApplication(Parts parts) : _parts(std::move(parts)) {
    const std::lock_guard lock(installedMutex);
    // Throwing here skips the destructor, which would otherwise clear the pointer of the one
    // already installed.
    if (installed != nullptr) throw std::logic_error("TestApplication: another one is installed");
    installed = this;
}

TestApplication::~TestApplication() {
    const std::lock_guard lock(installedMutex);
    installed = nullptr;
}

int TestApplication::terminateCalls() const {
    const std::lock_guard lock(_callsMutex);
    return _terminateCalls;
}

std::vector<std::optional<Settings>> TestApplication::restartCalls() const {
    const std::lock_guard lock(_callsMutex);
    return _restartCalls;
}

std::vector<std::optional<Settings>> TestApplication::settingsSeenOnRestart() const {
    const std::lock_guard lock(_callsMutex);
    return _settingsSeenOnRestart;
}

}  // namespace KxTest

// The type must be complete for make_unique and for the destructor below, though it holds nothing.
struct Application::Members {};

Application::Application() : _members(std::make_unique<Members>()) {}
Application::~Application() = default;

Application& Application::getInstance() {
    static Application instance;
    return instance;
}

namespace {
// The parts are const once built, so reading them takes no lock.
const KxTest::TestApplication::Parts& parts() {
    return current().parts();
}
}  // namespace

std::shared_ptr<spdlog::logger> Application::getLogger() {
    return need(parts().logger, "logger");
}

SettingsProvider& Application::getSettingsProvider() {
    return *need(parts().settingsProvider, "settingsProvider");
}

LedController& Application::getLedController() {
    return *need(parts().ledController, "ledController");
}

AppStatus& Application::getAppStatus() {
    return *need(parts().appStatus, "appStatus");
}

std::shared_ptr<EncoderManager> Application::getEncoderManager() {
    // No need() here: an empty pointer is a valid answer.
    return parts().encoderManager;
}

Kestrovanix::TrackingDataRecorder& Application::getTrackingRecorder() {
    return *need(parts().trackingRecorder, "trackingRecorder");
}

std::shared_ptr<Updater> Application::getUpdater() {
    return need(parts().updater, "updater");
}

void Application::terminate() {
    KxTest::TestApplication& test = current();
    const std::lock_guard lock(test._callsMutex);
    ++test._terminateCalls;
}

void Application::restartOnSettingsUpdate(std::optional<Settings> previous) {
    KxTest::TestApplication& test = current();
    // Like the product's, asks the provider for what it now holds: a provider that called in
    // while holding its own lock would deadlock here.
    std::optional<Settings> seen;
    // Asked before _callsMutex is taken, so the provider's code does not run under that lock.
    if (test.parts().settingsProvider != nullptr) seen = test.parts().settingsProvider->getSettings();
    // Both lists grow under one lock, so with a provider installed their entries match index by
    // index.
    const std::lock_guard lock(test._callsMutex);
    test._restartCalls.push_back(std::move(previous));
    if (test.parts().settingsProvider != nullptr) test._settingsSeenOnRestart.push_back(std::move(seen));
}
