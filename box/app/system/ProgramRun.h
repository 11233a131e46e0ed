#pragma once

#include <chrono>
#include <optional>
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
    // Past it the program and what it started are ended: SIGTERM, and SIGKILL two seconds later.
    std::optional<std::chrono::milliseconds> timeLimit = std::nullopt;
    // A descriptor (an eventfd, say) that ends the program the same way once it is readable, also
    // before the program starts; -1 for none. The caller keeps it open for the call.
    int cancel = -1;
};

struct ProgramResult {
    // The exit code; 128 plus the signal number for a program that a signal ended.
    int exitStatus = 0;
    std::string output;
    std::string errorOutput;  // empty when merged into output
    bool timedOut = false;    // ended at the call's time limit
    bool cancelled = false;   // ended by the call's cancel descriptor

    bool operator==(const ProgramResult&) const = default;
};

namespace Utils {

// The exit status of a wait status as ProgramResult gives it: the exit code, or 128 plus the signal
// number; -1 stays -1 (the C library's system() could not start the shell).
int exitStatusOf(int waitStatus);

// Runs the program to its end with standard input from /dev/null and collects its output.
// Throws std::system_error naming the program when it cannot be started.
ProgramResult runProgram(const ProgramCall& call);

}  // namespace Utils
