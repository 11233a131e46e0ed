/*
 * Builds the library's exceptions: a std::runtime_error whose text lists file, function, line and
 * message.
 */
#include <kestrovanix/usb/UsbError.h>

#include <cstring>
#include <stdexcept>

namespace KestrovanixUsbLibrary {

void throwUsbError(std::string_view function, const std::string& message, std::source_location where) {
    std::string text = "Exception:\n\tfile: ";
    text += where.file_name();
    text += "\n\tfunction: ";
    // The function name is the caller's own text; file and line come from where.
    text += function;
    text += "\n\tline: ";
    text += std::to_string(where.line());
    text += "\n\tmessage: ";
    text += message;
    throw std::runtime_error(text);
}

std::string systemErrorText(int error) {
    // The text is copied into the returned std::string before this buffer goes out of scope.
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace KestrovanixUsbLibrary
