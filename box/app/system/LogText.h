#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace Utils {

// Text that came from outside (a request's body, a name it carries) as a log argument: a client
// must neither forge lines nor fill the log with it.
struct LoggedText {
    std::string_view text;
};

inline LoggedText loggable(std::string_view text) {
    return {text};
}

// The first 256 bytes, cut before a character that would not fit whole, with line breaks and the
// other control characters escaped (\n, \r, \xNN), and "… (N bytes)" after a text that was cut.
std::string sanitizeForLog(std::string_view text);

}  // namespace Utils

// Sanitised only when the line is written: below the logger's level it costs nothing.
template <>
struct fmt::formatter<Utils::LoggedText> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const Utils::LoggedText& value, Context& context) const {
        return fmt::formatter<std::string_view>::format(Utils::sanitizeForLog(value.text), context);
    }
};
