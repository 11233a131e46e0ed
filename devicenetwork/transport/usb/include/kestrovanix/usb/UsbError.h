#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace KestrovanixUsbLibrary {

// Every error of this library is a std::runtime_error whose text names the source file,
// the function, the line and the message on separate tab-indented lines.
[[noreturn]] void throwUsbError(std::string_view function, const std::string& message,
                                std::source_location where = std::source_location::current());

// The system's text for an errno value.
std::string systemErrorText(int error);

}  // namespace KestrovanixUsbLibrary
