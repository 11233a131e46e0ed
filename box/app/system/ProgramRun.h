#pragma once

#include <string>
#include <utility>
#include <vector>

// One program started without a shell: every argument reaches it literally, so outside input in
// an argument cannot change what runs.
struct ProgramCall {
    std::string program;  // looked up in PATH
    std::vector<std::string> arguments;
    // Set in the program's environment on top of the inherited one (name, value).
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard error goes into output as well, like the shell's "2>&1".
    bool mergeStandardError = false;
};

struct ProgramResult {
    // The exit code; 128 plus the signal number for a program that a signal ended.
    int exitStatus = 0;
    std::string output;
    std::string errorOutput;  // empty when merged into output

    bool operator==(const ProgramResult&) const = default;
};

namespace Utils {

// Runs the program to its end with standard input from /dev/null and collects its output.
// Throws std::system_error naming the program when it cannot be started.
ProgramResult runProgram(const ProgramCall& call);

}  // namespace Utils
