#pragma once

#include <nlohmann/json.hpp>

// The settings the service can run with, checked on a settings text's JSON value before its numbers
// are narrowed to their fields, so that a port of 70000 is seen as 70000 and not as 4464. A key that
// is absent is not checked (the defaults are good), nor a value of a kind the reader refuses itself.
// Throws std::invalid_argument for a value that is not a JSON object, std::out_of_range naming the
// field, the value and its range for a number outside it.
void checkSettingsRanges(const nlohmann::json& settings);
