#pragma once
// A settings provider on a temporary settings folder, installed in the stand-in Application, with
// its log recorded.

#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "settings/SettingsProvider.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace KxTest {

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Empty when nothing can be read there.
inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Settings that differ from the defaults in a way every test can tell apart.
inline Settings sampleSettings(int port = 4242) {
    Settings settings;
    settings.serverSettings.port = port;
    settings.trackerSettings.cameraId = 7;
    settings.loggerSettings.consoleLevel = 1;
    return settings;
}

class ProviderTest : public ::testing::Test {
protected:
    ProviderTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_provider_XXXXXX").string();
        _root = mkdtemp(pattern.data());
        _folder = _root / "etc";
        std::filesystem::create_directories(_folder);
        SettingsProvider::setDefaultSettingsFileLocation(_folder.string() + "/");
    }
    ~ProviderTest() override {
        _app.reset();
        _provider.reset();
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }

    // Builds the provider on what the folder holds now and installs it.
    SettingsProvider& start() {
        _provider = std::make_unique<SettingsProvider>(recordingLogger(_log));
        _app.emplace(TestApplication::Parts{.logger = recordingLogger(_log), .settingsProvider = _provider.get()});
        return *_provider;
    }

    std::filesystem::path settingsFile() const { return _folder / "settings.json"; }
    std::size_t logged(spdlog::level::level_enum level, const std::string& text) const {
        return _log->count(level, text);
    }

    std::filesystem::path _root;
    std::filesystem::path _folder;
    std::shared_ptr<LogRecorder> _log = std::make_shared<LogRecorder>();
    std::unique_ptr<SettingsProvider> _provider;
    std::optional<TestApplication> _app;
};

}  // namespace KxTest
