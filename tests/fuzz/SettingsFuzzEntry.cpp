#include "FuzzEntry.h"

#include "settings/Settings.h"

#include <exception>
#include <string_view>

bool fuzzSettingsReader(const std::uint8_t* data, std::size_t size) {
    Settings settings;
    try {
        settings = Settings::fromJsonString(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return true;
    }
    // What was read must be writable, and the written file must give the same settings.
    try {
        return Settings::fromJsonString(Settings::toJsonString(settings, 4)) == settings;
    } catch (const std::exception&) {
        return false;
    }
}
