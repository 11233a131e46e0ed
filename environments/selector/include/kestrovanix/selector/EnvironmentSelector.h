#pragma once
// The environment code text: plug-in name, "~", the plug-in's data text.

#include <string>
#include <utility>

namespace Kestrovanix::Zyl::EnvironmentSelector {

// Name of the plug-in that serves codes of the older form.
inline constexpr const char* HorizontalGridName = "KestrovanixZylEnvironmentHorizontalGrid";

// (name, data). A code without "~" is of the older form: the Base64 text of a record whose
// kind must be "Rigid"; it becomes the horizontal-grid plug-in's name and the record's data
// bytes in Base64. Record, Base64 and kind failures throw std::runtime_error.
std::pair<std::string, std::string> parse(const std::string& code);

// The current form; checks nothing.
std::string build(const std::string& name, const std::string& data);

}  // namespace Kestrovanix::Zyl::EnvironmentSelector
