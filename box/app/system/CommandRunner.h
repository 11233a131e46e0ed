#pragma once

#include "system/ProgramRun.h"

#include <memory>
#include <string>

// Every command of the service reaches the host through the current runner. The default one does
// the real thing; tests put a recording one in its place.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Utils::exec: a fixed command line through the shell, its standard output.
    virtual std::string exec(const std::string& command);
    // The C library's system(): a fixed command line through the shell, its raw wait status.
    virtual int system(const std::string& command);
    // Utils::runProgram: a program with literal arguments, no shell.
    virtual ProgramResult run(const ProgramCall& call);

    static std::shared_ptr<CommandRunner> current();
    // Puts runner in place of the current one (null restores the default) and returns the one replaced.
    static std::shared_ptr<CommandRunner> replace(std::shared_ptr<CommandRunner> runner);
};
