#pragma once

#include <string>
#include <string_view>

// Shell commands of the host and their text output. Stateless; callable from any thread.
namespace Utils {

// Runs the command through the shell (popen) and returns what it wrote to its standard output;
// the exit status is not looked at. Throws std::runtime_error "popen() failed!" when the pipe
// cannot be opened. Only for fixed command lines: outside input goes through runProgram.
std::string exec(const char* command);

// Removes every carriage return and line feed; returns the same text.
std::string& trimAll(std::string& text);

// The host's name, read into a buffer of 64 bytes: every name that isValidHostName accepts fits.
// Throws std::system_error with the system's reason when it cannot be read.
std::string hostName();

// ASCII letters compare without their case (header names, origins).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// One or more ASCII digits and nothing else (lengths, ports).
bool isDecimal(std::string_view text);

// Nothing but spaces, tabs, carriage returns and line feeds; the empty text too.
bool isBlank(std::string_view text);

// One host-name label: 1 to 63 ASCII letters, digits or '-', not starting or ending with '-'.
bool isValidHostName(const std::string& name);

}  // namespace Utils
