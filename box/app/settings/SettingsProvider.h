#pragma once

#include "settings/Settings.h"
#include "system/MountsWatcher.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

// Holds the service's current settings: loads them from the settings file at start-up and accepts
// new ones from the web frontend and from a USB stick. An accepted update is written to the file,
// wakes the threads that wait for new settings and is handed to Application::restartOnSettingsUpdate.
class SettingsProvider {
public:
    static constexpr const char* productSettingsFileLocation = "/usr/local/etc/kestrovanix-norvo/";
    // Also the name looked for on USB sticks.
    static constexpr const char* defaultSettingsFileName = "settings.json";
    // A stick's file above this size is declined unread.
    static constexpr std::uintmax_t maxStickFileSize = 1024 * 1024;

    // The folder of the settings file: productSettingsFileLocation unless the program set another
    // one before it built the provider.
    static std::string defaultSettingsFileLocation;
    static void setDefaultSettingsFileLocation(std::string folder);
    static std::filesystem::path getDefaultSettingsFilePath();

    // Loads the settings file, or holds the defaults when it cannot be read.
    explicit SettingsProvider(std::shared_ptr<spdlog::logger> logger);
    // Notifies the waiters once more; the owner destroys the provider only when no thread waits in it.
    ~SettingsProvider();
    SettingsProvider(const SettingsProvider&) = delete;
    SettingsProvider& operator=(const SettingsProvider&) = delete;

    bool settingsExists() const;
    std::optional<Settings> getSettings() const;

    // Raised by every accepted update; a waiter reads it before the work whose updates it must not miss.
    std::uint64_t getSettingsGeneration() const;
    // True once settings are held; false when the waits were cancelled first.
    bool waitForSettings();
    // True once an update is accepted after the call began; false when the waits are cancelled.
    bool waitForNewSettings();
    // True once the generation is above since (at once when it already is); false when cancelled.
    bool waitForNewSettings(std::uint64_t since);
    // Ends every wait, present and future: the application terminates.
    void cancelWaits();

    // What parse does with a field that the service cannot run with (settings/SettingsChecks.h) or
    // whose value the reader cannot take (a wrong type, a section that is not an object, an address
    // that does not parse or is missing).
    enum class RefusedField {
        refusesText,   // the web and a USB stick: nothing of the text is taken
        takesDefault,  // the file at start: the field keeps its default, with a warning; the rest is kept,
                       // and a file without serverSettings is warned of too
    };
    // Empty, logged, when the text is not JSON, nests too deep, is not a JSON object or, unless refused
    // says otherwise, holds a field that the service cannot run with or read; the log levels are
    // clamped to 0..6.
    // Every path in checks its settings here: the web, a USB stick and the file at start.
    std::optional<Settings> parse(const std::string& text, RefusedField refused = RefusedField::refusesText) const;
    // The file at start: empty when the file is missing or cannot be read as a whole, and a refused
    // field takes its default.
    std::optional<Settings> fromFile(const std::string& path) const;

    // The web path: whether the text was accepted, written and applied.
    bool updateSettingsFile(const std::string& text);
    // The USB-stick path: whether the file was accepted, copied and applied.
    bool updateSettingsFile(const std::filesystem::path& file);

    // The mounts watcher's callback: imports "settings.json" from newly mounted USB sticks.
    void onNewMountsAdded(const std::vector<MountsWatcher::MountDescription>& mounts);

private:
    // The helpers with a trailing _ expect _settingsMutex held.
    // False, logged, when candidate equals the held settings.
    bool isChange_(const Settings& candidate) const;
    // Replaces the settings file with what render gives; false, logged, when that fails.
    bool writeSettingsFile_(const std::function<std::string()>& render) const;
    // Holds settings and wakes the waiters.
    void holdAccepted_(Settings settings);
    // The stick's bytes, or empty with a warning naming why they were declined.
    std::optional<std::string> readStickFile(const std::filesystem::path& file) const;
    bool waitAbove(std::unique_lock<std::mutex>& newSettingsLock, std::uint64_t since);

    std::shared_ptr<spdlog::logger> _logger;
    std::optional<Settings> _settings;
    mutable std::mutex _settingsMutex;  // guards _settings; after _mountsMutex, before _newSettingsMutex
    std::mutex _mountsMutex;            // serialises onNewMountsAdded; first in the lock order
    std::condition_variable _newSettingsCondition;
    mutable std::mutex _newSettingsMutex;  // guards the two members below; last in the lock order
    std::uint64_t _newSettingsGeneration = 0;
    bool _waitsCancelled = false;
};
