/*
 * Runs commands and programs through one process-wide runner, which callers fetch with current()
 * and replace() swaps for another, handing back the previous one.
 */
#include "system/CommandRunner.h"

#include "system/Utils.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex runnerMutex;  // guards the runner below

std::shared_ptr<CommandRunner>& installedRunner() {
    static std::shared_ptr<CommandRunner> runner = std::make_shared<CommandRunner>();
    return runner;
}

}  // namespace

std::string CommandRunner::exec(const std::string& command) {
    return Utils::exec(command.c_str());
}

int CommandRunner::system(const std::string& command) {
    return std::system(command.c_str());
}

ProgramResult CommandRunner::run(const ProgramCall& call) {
    return Utils::runProgram(call);
}

std::shared_ptr<CommandRunner> CommandRunner::current() {
    const std::lock_guard lock(runnerMutex);
    // The copy keeps the runner alive for its caller even when replace() swaps it out meanwhile.
    return installedRunner();
}

std::shared_ptr<CommandRunner> CommandRunner::replace(std::shared_ptr<CommandRunner> runner) {
    // Null brings back the default runner, so current() never returns null.
    if (!runner) runner = std::make_shared<CommandRunner>();
    const std::lock_guard lock(runnerMutex);
    return std::exchange(installedRunner(), std::move(runner));
}
