#pragma once
// A command runner that runs nothing: it records every command and answers what the test scripted.

#include "system/CommandRunner.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KxTest {

struct RecordedCommand {
    enum class Kind { exec, system, run };
    Kind kind;
    std::string command;  // exec and system
    ProgramCall call;     // run
};

struct ScriptedAnswer {
    // exec answers result.output, system result.exitStatus, run the whole result.
    ProgramResult result;
    std::exception_ptr error;  // thrown instead, when set
};

class RecordingCommandRunner : public CommandRunner {
public:
    // Answers every later command whose text (exec, system) or program (run) is key. Commands
    // without a script answer empty output and status 0.
    void script(const std::string& key, ScriptedAnswer answer);
    // Called inside every command, after it is recorded and before it answers: lets a test hold
    // a caller inside the runner or look at its state meanwhile.
    void onCommand(std::function<void(const RecordedCommand&)> hook);
    std::vector<RecordedCommand> commands() const;

    std::string exec(const std::string& command) override;
    int system(const std::string& command) override;
    ProgramResult run(const ProgramCall& call) override;

private:
    ProgramResult answer(RecordedCommand command, const std::string& key);

    mutable std::mutex _mutex;  // guards the members below; never held while the hook runs
    std::map<std::string, ScriptedAnswer> _scripts;
    std::function<void(const RecordedCommand&)> _hook;
    std::vector<RecordedCommand> _commands;
};

// Puts a runner in place of the current one for the life of the scope.
class CommandRunnerReplacement {
public:
    explicit CommandRunnerReplacement(std::shared_ptr<CommandRunner> runner)
        : _previous(CommandRunner::replace(std::move(runner))) {}
    ~CommandRunnerReplacement() { CommandRunner::replace(_previous); }
    CommandRunnerReplacement(const CommandRunnerReplacement&) = delete;
    CommandRunnerReplacement& operator=(const CommandRunnerReplacement&) = delete;

private:
    std::shared_ptr<CommandRunner> _previous;
};

}  // namespace KxTest
