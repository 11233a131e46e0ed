#include "settings/SettingsProvider.h"

#include "Application.h"
#include "system/AtomicFileWrite.h"
#include "system/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::int32_t kMinLogLevel = 0;
constexpr std::int32_t kMaxLogLevel = 6;

}  // namespace

std::string SettingsProvider::defaultSettingsFileLocation = SettingsProvider::productSettingsFileLocation;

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

std::uint64_t SettingsProvider::getSettingsGeneration() const {
    const std::lock_guard lock(_newSettingsMutex);
    return _newSettingsGeneration;
}

bool SettingsProvider::waitForSettings() {
    if (settingsExists()) return true;
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, 0);
}

bool SettingsProvider::waitForNewSettings() {
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, _newSettingsGeneration);
}

bool SettingsProvider::waitForNewSettings(std::uint64_t since) {
    std::unique_lock lock(_newSettingsMutex);
    return waitAbove(lock, since);
}

bool SettingsProvider::waitAbove(std::unique_lock<std::mutex>& newSettingsLock, std::uint64_t since) {
    _newSettingsCondition.wait(newSettingsLock, [&] { return _newSettingsGeneration > since || _waitsCancelled; });
    return !_waitsCancelled;
}

void SettingsProvider::cancelWaits() {
    const std::lock_guard lock(_newSettingsMutex);
    _waitsCancelled = true;
    _newSettingsCondition.notify_all();
}

std::optional<Settings> SettingsProvider::parse(const std::string& text) const {
    _logger->trace("SettingsProvider::parse: {}", text);
    try {
        Settings settings = Settings::fromJsonString(text);
        LoggerSettings& levels = settings.loggerSettings;
        levels.consoleLevel = std::clamp(levels.consoleLevel, kMinLogLevel, kMaxLogLevel);
        levels.syslogLevel = std::clamp(levels.syslogLevel, kMinLogLevel, kMaxLogLevel);
        return settings;
    } catch (const std::exception& e) {
        _logger->warn("Settings::parse: failed to read settings: {}", e.what());
        return std::nullopt;
    }
}

std::optional<Settings> SettingsProvider::fromFile(const std::string& path) const {
    try {
        if (!std::filesystem::exists(path))
            throw std::runtime_error("Settings::fromFile(): failed to find settings.json");
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return parse(text.str());
    } catch (const std::exception& e) {
        _logger->warn("Settings::fromFile: failed to read settings: {}", e.what());
        return std::nullopt;
    }
}

bool SettingsProvider::updateSettingsFile(const std::string& text) {
    _logger->trace("SettingsProvider::updateSettingsFile: {}", text);
    std::optional<Settings> candidate = parse(text);
    if (!candidate) {
        _logger->error("SettingsProvider::updateSettingsFile: parse settings failed");
        return false;
    }
    if (candidate->trackerSettings.environmentCode.empty()) {
        _logger->error("SettingsProvider::updateSettingsFile: environmentCode cannot be empty");
        return false;
    }
    if (candidate->trackerSettings.placementCode.empty()) {
        _logger->error("SettingsProvider::updateSettingsFile: placementCode cannot be empty");
        return false;
    }
    std::optional<Settings> previous;
    {
        const std::lock_guard lock(_settingsMutex);
        previous = _settings;
        if (!isChange_(*candidate)) return false;
        _logger->trace("SettingsProvider::updateSettingsFile: writing new settings to file");
        if (!writeSettingsFile_([&] { return Settings::toJsonString(*candidate, 4); })) return false;
        _logger->trace("SettingsProvider::updateSettingsFile: writing new settings to file done");
        holdAccepted_(std::move(*candidate));
    }
    Application::getInstance().restartOnSettingsUpdate(std::move(previous));
    return true;
}

bool SettingsProvider::updateSettingsFile(const std::filesystem::path& file) {
    std::error_code ignored;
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
        if (!writeSettingsFile_([&] { return *bytes; })) return false;
        _logger->info("SettingsProvider::updateSettingsFile(): settings updated successfully");
        holdAccepted_(std::move(*candidate));
    }
    Application::getInstance().restartOnSettingsUpdate(std::move(previous));
    return true;
}

bool SettingsProvider::isChange_(const Settings& candidate) const {
    if (_settings && *_settings == candidate) {
        _logger->info("SettingsProvider::updateSettingsFile(): no changes in new settings file");
        return false;
    }
    return true;
}

bool SettingsProvider::writeSettingsFile_(const std::function<std::string()>& render) const {
    try {
        writeFileAtomically(getDefaultSettingsFilePath(), render());
        return true;
    } catch (const std::exception& e) {
        _logger->error("SettingsProvider::updateSettingsFile: update settings failed with exception: {}", e.what());
        return false;
    }
}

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
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
    if (std::filesystem::is_symlink(status)) return decline("a symbolic link");
    if (!std::filesystem::is_regular_file(status)) return decline("not a regular file");
    // Checked again on the open file, so that nothing swapped in meanwhile is read.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return decline(std::strerror(errno));
    if (!S_ISREG(opened.st_mode)) return decline("not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxStickFileSize) + " bytes";
    if (static_cast<std::uintmax_t>(opened.st_size) > maxStickFileSize) return decline(tooLarge);
    std::string bytes(maxStickFileSize + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return decline(std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maxStickFileSize) return decline(tooLarge);
    bytes.resize(filled);
    return bytes;
}
