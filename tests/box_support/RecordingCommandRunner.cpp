/*
 * Stands in for running commands. exec, system and run each wrap their call in a record and hand
 * it with a lookup key to answer(), which stores it, calls the hook, then throws the scripted
 * error or returns the scripted result; exec and system pick their one field from it.
 */
#include "kestrovanix/boxtest/RecordingCommandRunner.h"

namespace KxTest {

void RecordingCommandRunner::script(const std::string& key, ScriptedAnswer answer) {
    const std::lock_guard lock(_mutex);
    _scripts[key] = std::move(answer);
}

void RecordingCommandRunner::onCommand(std::function<void(const RecordedCommand&)> hook) {
    const std::lock_guard lock(_mutex);
    _hook = std::move(hook);
}

std::vector<RecordedCommand> RecordingCommandRunner::commands() const {
    const std::lock_guard lock(_mutex);
    return _commands;
}

std::string RecordingCommandRunner::exec(const std::string& command) {
    return answer({RecordedCommand::Kind::exec, command, {}}, command).output;
}

int RecordingCommandRunner::system(const std::string& command) {
    return answer({RecordedCommand::Kind::system, command, {}}, command).exitStatus;
}

ProgramResult RecordingCommandRunner::run(const ProgramCall& call) {
    return answer({RecordedCommand::Kind::run, {}, call}, call.program);
}

ProgramResult RecordingCommandRunner::answer(RecordedCommand command, const std::string& key) {
    std::function<void(const RecordedCommand&)> hook;
    ScriptedAnswer scripted;
    {
        const std::lock_guard lock(_mutex);
        _commands.push_back(command);
        hook = _hook;
        if (const auto found = _scripts.find(key); found != _scripts.end()) scripted = found->second;
    }
    // Hook and script were copied under the lock, so the hook may block or call commands() and
    // script() without a deadlock. A script it sets now counts from the next command.
    if (hook) hook(command);
    if (scripted.error) std::rethrow_exception(scripted.error);
    return scripted.result;
}

}  // namespace KxTest
