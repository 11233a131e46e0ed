#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The settings the service can run with, checked on a settings text's JSON value before its numbers
// are narrowed to their fields, so that a port of 70000 is seen as 70000 and not as 4464, nor true as
// port 1, nor 7.9 as camera id 7. A numeric field refuses anything but a number (a boolean, a string,
// null, an array, an object), a fraction where the field holds whole numbers, and a number outside its
// range; a field of 32-bit floats refuses a number beyond that type's range in every mode, so that no
// value passes here that the reader then refuses. The log levels are clamped instead of refused for
// their range. A key that is absent is not checked: the defaults are good.

struct RefusedSetting {
    std::string field;   // its keys in the settings, joined by dots
    std::string reason;  // the field, the value and what it must be
};

// A value as a reason quotes it: its compact JSON text.
std::string quotedValue(const nlohmann::json& value);

// Every field that the service cannot run with. Throws std::invalid_argument for a value that is not a
// JSON object.
std::vector<RefusedSetting> refusedSettings(const nlohmann::json& settings);

// Throws as refusedSettings does, and std::out_of_range with the first refused field's reason.
void checkSettings(const nlohmann::json& settings);

// Takes each refused field out of settings, so that it reads as its default; answers what was taken.
std::vector<RefusedSetting> removeRefusedSettings(nlohmann::json& settings);

// Brings the fields that are clamped rather than refused for their range (the log levels) into it.
void clampSettings(nlohmann::json& settings);
