/*
 * Holds the settings the service runs on, reads them from the start file in the constructor and
 * replaces them when a text or a file on a newly mounted stick brings different ones. Both kinds
 * of update take the same path: parse, compare with the held value, write the file, hold the new
 * value and wake the waiters, then pass the previous value to the application. _settingsMutex
 * guards the held value and the writing of the file, _newSettingsMutex the generation counter and
 * the cancel flag that the waits look at. Where both are held, _settingsMutex is taken first.
 */
#include "settings/SettingsProvider.h"

#include "Application.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "settings/JsonDepth.h"
#include "settings/SettingsChecks.h"
#include "settings/SettingsJson.h"
#include "status/AppStatus.h"
#include "system/AtomicFileWrite.h"
#include "system/LogText.h"
#include "system/RegularFile.h"
#include "system/Utils.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

// The fields that take their defaults. At start a value the service cannot run with or the reader
// cannot take must not throw away the studio's other settings (its destination above all).
std::vector<RefusedSetting> takeOutRefused(nlohmann::json& value, SettingsProvider::RefusedField refused) {
    // Here one bad field is enough: the check throws with the first one's reason, and parse turns
    // that into no settings at all.
    if (refused == SettingsProvider::RefusedField::refusesText) {
        checkSettings(value);
        return {};
    }
    // This still throws for a text that is not a JSON object, so a bare array gives no settings
    // even in the lenient mode.
    std::vector<RefusedSetting> defaulted = removeRefusedSettings(value);
    // Its default sends to the box itself: the web and a stick may ask for that, a start file is named.
    if (!value.contains("serverSettings")) defaulted.push_back({"serverSettings", "serverSettings is missing"});
    return defaulted;
}

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// Whether raw holds a byte escape "\ooo" at position.
bool isMountTableEscape(const std::string& raw, std::size_t position) {
    // The first digit stops at 3 because three octal digits must fit a byte: \377 is 255. The
    // bound makes sure all three digits lie inside the text.
    return raw[position] == '\\' && position + 3 < raw.size() && raw[position + 1] >= '0' && raw[position + 1] <= '3' &&
           isOctalDigit(raw[position + 2]) && isOctalDigit(raw[position + 3]);
}

// The mount table writes blanks, tabs, line breaks and backslashes in a mount point as a backslash
// and three octal digits.
std::filesystem::path decodeMountPath(const std::string& raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (isMountTableEscape(raw, i)) {
            // For \040 this is (0 << 6) | (4 << 3) | 0 = 32, a blank. Decoded characters are not
            // looked at again, so \134040 gives a backslash followed by 040, not a blank.
            decoded += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) | (raw[i + 3] - '0'));
            i += 3;
        } else {
            decoded += raw[i];
        }
    }
    return decoded;
}

}  // namespace

std::string SettingsProvider::defaultSettingsFileLocation = SettingsProvider::productSettingsFileLocation;

// Call this before a provider is built and before other threads use one: nothing locks the string.
// The constructor reads from the folder once, while each write looks it up again, so a later
// change would send writes to a folder the held settings did not come from.
void SettingsProvider::setDefaultSettingsFileLocation(std::string folder) {
    defaultSettingsFileLocation = std::move(folder);
}

std::filesystem::path SettingsProvider::getDefaultSettingsFilePath() {
    return std::filesystem::path(defaultSettingsFileLocation) / defaultSettingsFileName;
}

SettingsProvider::SettingsProvider(std::shared_ptr<spdlog::logger> logger) : _logger(std::move(logger)) {
    _logger->trace("SettingsProvider::SettingsProvider()");
    if (defaultSettingsFileLocation != productSettingsFileLocation) {
        _logger->warn("SettingsProvider::SettingsProvider(): settings folder {}", defaultSettingsFileLocation);
    }
    std::optional<Settings> loaded = fromFile(getDefaultSettingsFilePath().string());
    if (loaded) {
        _logger->info("SettingsProvider::SettingsProvider(): settings initialized successfully");
        _settings = std::move(loaded);
    } else {
        // After either branch _settings has a value. The generation is not raised for it, so
        // waitForNewSettings does not take the start value for an update.
        _settings = Settings();
        _logger->warn("SettingsProvider::SettingsProvider(): failed to initialize settings at startup");
    }
}

SettingsProvider::~SettingsProvider() {
    _logger->trace("SettingsProvider::~SettingsProvider()");
    const std::lock_guard lock(_newSettingsMutex);
    _newSettingsCondition.notify_all();
}

bool SettingsProvider::settingsExists() const {
    const std::lock_guard lock(_settingsMutex);
    return _settings.has_value();
}

std::optional<Settings> SettingsProvider::getSettings() const {
    const std::lock_guard lock(_settingsMutex);
    return _settings;
}

// Take this number before reading the settings and pass it to waitForNewSettings(since), and no
// update is lost in between: if it was 3 and an update has made it 4 meanwhile, the wait returns
// at once.
std::uint64_t SettingsProvider::getSettingsGeneration() const {
    const std::lock_guard lock(_newSettingsMutex);
    return _newSettingsGeneration;
}

// With settings held this is true even after cancelWaits. Otherwise 0 lets an update count that
// was accepted between the check and the lock.
bool SettingsProvider::waitForSettings() {
    if (settingsExists()) return true;
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, 0);
}

// Counts only updates accepted after this call has the lock; a caller that must not miss an
// earlier one uses the form with since.
bool SettingsProvider::waitForNewSettings() {
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, _newSettingsGeneration);
}

bool SettingsProvider::waitForNewSettings(std::uint64_t since) {
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, since);
}

// The caller must own the lock on _newSettingsMutex; the wait gives it up while sleeping and has
// it again on return. A cancel outweighs an update: the answer is false even when the generation
// has also risen.
bool SettingsProvider::waitAbove(std::unique_lock<std::mutex>& newSettingsLock, std::uint64_t since) {
    _newSettingsCondition.wait(newSettingsLock, [&] { return _newSettingsGeneration > since || _waitsCancelled; });
    return !_waitsCancelled;
}

// The flag is set under the mutex so that a waiter cannot test it, miss the notification and then
// sleep on. Nothing here sets it back, so later calls of waitForNewSettings return false at once.
void SettingsProvider::cancelWaits() {
    const std::lock_guard lock(_newSettingsMutex);
    _waitsCancelled = true;
    _newSettingsCondition.notify_all();
}

std::optional<Settings> SettingsProvider::parse(const std::string& text, RefusedField refused) const {
    _logger->trace("SettingsProvider::parse: {}", Utils::loggable(text));
    try {
        // Before a document is built: its memory grows with the nesting.
        if (jsonNestsTooDeep(text)) {
            throw std::invalid_argument(fmt::format("the text nests deeper than {} levels", maxJsonDepth));
        }
        nlohmann::json value = nlohmann::json::parse(text);
        std::vector<RefusedSetting> defaulted = takeOutRefused(value, refused);
        // Has to follow the checks, which have by now refused or removed a level that is not a
        // whole number, and precede the reader, which narrows it. A level of 9 becomes 6 here, and
        // -1 becomes 0.
        clampSettings(value);
        Settings settings;
        // The reader adds to the same list the fields that the range checks do not cover, such as
        // a switch given as a string. With a null list it throws instead.
        readSettings(value, settings, refused == RefusedField::takesDefault ? &defaulted : nullptr);
        for (const RefusedSetting& setting : defaulted) {
            _logger->warn("Settings::parse: {}; it takes its default", Utils::loggable(setting.reason));
        }
        return settings;
    } catch (const std::exception& e) {
        // The parser quotes what it could not read.
        _logger->warn("Settings::parse: failed to read settings: {}", Utils::loggable(e.what()));
        return std::nullopt;
    }
}

std::optional<Settings> SettingsProvider::fromFile(const std::string& path) const {
    try {
        // This form of exists throws when the path cannot be examined, which the catch below
        // treats like a missing file.
        if (!std::filesystem::exists(path))
            throw std::runtime_error("Settings::fromFile(): failed to find settings.json");
        // A FIFO or a device in its place must not hold the start-up, nor pass for an empty file.
        return parse(Utils::readRegularFile(path, true), RefusedField::takesDefault);
    } catch (const std::exception& e) {
        _logger->warn("Settings::fromFile: failed to read settings: {}", e.what());
        return std::nullopt;
    }
}

bool SettingsProvider::updateSettingsFile(const std::string& text) {
    _logger->trace("SettingsProvider::updateSettingsFile: {}", Utils::loggable(text));
    std::optional<Settings> candidate = parse(text);
    if (!candidate) {
        _logger->error("SettingsProvider::updateSettingsFile: parse settings failed");
        return false;
    }
    // A code of blanks is as good as none: the run could not start on it.
    if (Utils::isBlank(candidate->trackerSettings.environmentCode)) {
        _logger->error("SettingsProvider::updateSettingsFile: environmentCode cannot be empty");
        return false;
    }
    if (Utils::isBlank(candidate->trackerSettings.placementCode)) {
        _logger->error("SettingsProvider::updateSettingsFile: placementCode cannot be empty");
        return false;
    }
    std::optional<Settings> previous;
    {
        // One hold of the lock covers the comparison, the write and the replacement, so two
        // updates cannot interleave and leave the file with one's settings and the memory with the
        // other's.
        const std::lock_guard lock(_settingsMutex);
        previous = _settings;
        if (!isChange_(*candidate)) return false;
        _logger->trace("SettingsProvider::updateSettingsFile: writing new settings to file");
        // Written before the value is held: when the write fails, the old settings stay in force
        // and no waiter is woken.
        if (!writeSettingsFile_([&] { return Settings::toJsonString(*candidate, 4); })) return false;
        _logger->trace("SettingsProvider::updateSettingsFile: writing new settings to file done");
        holdAccepted_(std::move(*candidate));
    }
    // Called with the lock released, so that getSettings does not block while the application
    // reacts.
    Application::getInstance().restartOnSettingsUpdate(std::move(previous));
    return true;
}

bool SettingsProvider::updateSettingsFile(const std::filesystem::path& file) {
    std::error_code ignored;
    // Looks at the entry itself, so a dangling link counts as present. A failed look counts as
    // absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ignored))) {
        _logger->warn("SettingsProvider::updateSettingsFile(): settings file not found at path {}", file.string());
        return false;
    }
    const std::optional<std::string> bytes = readStickFile(file);
    std::optional<Settings> candidate = bytes ? parse(*bytes) : std::nullopt;
    if (!candidate) {
        _logger->warn("SettingsProvider::SettingsProvider: failed to update settings from file {}", file.string());
        return false;
    }
    std::optional<Settings> previous;
    {
        const std::lock_guard lock(_settingsMutex);
        previous = _settings;
        if (!isChange_(*candidate)) return false;
        // Stores the very bytes that were parsed, not a second read of the stick, so layout and
        // unknown keys survive. A log level of 9 also stays 9 in the file and is clamped again at
        // the next start.
        if (!writeSettingsFile_([&] { return *bytes; })) return false;
        _logger->info("SettingsProvider::updateSettingsFile(): settings updated successfully");
        holdAccepted_(std::move(*candidate));
    }
    Application::getInstance().restartOnSettingsUpdate(std::move(previous));
    return true;
}

// The caller must hold _settingsMutex. When nothing is held yet, any candidate is a change.
bool SettingsProvider::isChange_(const Settings& candidate) const {
    if (_settings && *_settings == candidate) {
        _logger->info("SettingsProvider::updateSettingsFile(): no changes in new settings file");
        return false;
    }
    return true;
}

// render runs inside the try, so that a text that cannot be written as JSON, such as a string of
// invalid UTF-8, fails like a write error instead of throwing out of the update.
bool SettingsProvider::writeSettingsFile_(const std::function<std::string()>& render) const {
    try {
        writeFileAtomically(getDefaultSettingsFilePath(), render());
        return true;
    } catch (const std::exception& e) {
        _logger->error("SettingsProvider::updateSettingsFile: update settings failed with exception: {}", e.what());
        return false;
    }
}

// The caller must hold _settingsMutex; taking the two in the opposite order elsewhere could
// deadlock. The value is stored before the generation rises, so a woken waiter that calls
// getSettings gets this value or a newer one.
void SettingsProvider::holdAccepted_(Settings settings) {
    _settings = std::move(settings);
    const std::lock_guard lock(_newSettingsMutex);
    ++_newSettingsGeneration;
    _newSettingsCondition.notify_all();
}

std::optional<std::string> SettingsProvider::readStickFile(const std::filesystem::path& file) const {
    const auto decline = [&](const std::string& reason) -> std::optional<std::string> {
        _logger->warn("SettingsProvider::updateSettingsFile(): declined {}: {}", file.string(), reason);
        return std::nullopt;
    };
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return decline("a symbolic link");
    try {
        // Only a FileReadError becomes a logged refusal; another exception passes through to the
        // caller.
        return Utils::readRegularFile(file, false, maxStickFileSize);
    } catch (const Utils::FileReadError& e) {
        return decline(e.what());
    }
}

void SettingsProvider::onNewMountsAdded(const std::vector<MountsWatcher::MountDescription>& mounts) {
    const std::shared_ptr<SettingsSubsystemStatus> settingsStatus =
        Application::getInstance().getAppStatus().settingsStatus;
    LedMessageState* const messages = settingsStatus->ledController->getMessageState();
    // Held for the whole loop, so that mounts reported by two calls are handled one call after the
    // other. It is taken before the settings locks.
    const std::lock_guard lock(_mountsMutex);
    for (const MountsWatcher::MountDescription& mount : mounts) {
        // Matches only at the start of the name: /dev/sda1 goes on, while /dev/mmcblk0p1 is passed
        // over without a log line or a LED pattern.
        if (mount.device.rfind("/dev/sd", 0) != 0) continue;
        const std::filesystem::path candidate = decodeMountPath(mount.path.string()) / defaultSettingsFileName;
        std::error_code ignored;
        // A link counts as present, so that it is declined with its reason.
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored))) {
            _logger->info("Application::onNewMountsAdded: new settings not found at path {}", candidate.string());
            messages->addSequenceToQueue(&LedSequenceStorage::newSettingsNotFound);
        } else if (updateSettingsFile(candidate)) {
            // The application shows the accepted pattern when it applies them.
            _logger->info("Application::onNewMountsAdded: new settings file accepted");
        } else {
            // Settings equal to the held ones also end here, since the update answers false for
            // them too.
            _logger->warn("Application::onNewMountsAdded: new settings file declined");
            messages->addSequenceToQueue(&LedSequenceStorage::newSettingsDeclined);
        }
    }
}
