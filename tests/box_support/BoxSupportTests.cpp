// The box tests' own helpers: the stand-in Application and the recording command runner.

#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/RecordingCommandRunner.h"
#include "kestrovanix/boxtest/TestApplication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(TestApplication, AnswersTheInstalledPartsAndRecordsCalls) {
    EXPECT_THAT([] { Application::getInstance().getLogger(); },
                ThrowsMessage<std::logic_error>(StrEq("Application: the test installed no TestApplication")));
    {
        // Lives in its own scope because app below can be installed only after this one is gone.
        const KxTest::TestApplication empty({});
        EXPECT_THAT([] { Application::getInstance().getLogger(); },
                    ThrowsMessage<std::logic_error>(StrEq("Application: the test installed no logger")));
    }

    const auto log = std::make_shared<KxTest::LogRecorder>();
    const KxTest::TestApplication app({KxTest::recordingLogger(log)});
    // The refused constructor throws, so its destructor does not run and app stays installed; the
    // log line sent next proves it.
    EXPECT_THROW(KxTest::TestApplication({}), std::logic_error);
    Application::getInstance().getLogger()->info("through the stand-in");
    EXPECT_EQ(log->count(spdlog::level::info, "through the stand-in"), 1u);

    Settings previous;
    previous.serverSettings.port = 1;
    Application::getInstance().restartOnSettingsUpdate(previous);
    Application::getInstance().restartOnSettingsUpdate(std::nullopt);
    Application::getInstance().terminate();
    // No settings provider is installed, so the calls just record their argument, and nullopt is
    // kept as an entry of its own.
    EXPECT_EQ(app.restartCalls(), (std::vector<std::optional<Settings>>{previous, std::nullopt}));
    EXPECT_EQ(app.terminateCalls(), 1);
}

TEST(RecordingCommandRunner, RecordsAndAnswersWhatWasScripted) {
    const auto runner = std::make_shared<KxTest::RecordingCommandRunner>();
    const KxTest::CommandRunnerReplacement replacement(runner);
    ASSERT_EQ(CommandRunner::current(), runner);

    // A result lists exit status, output and error output; the second member is the exception to
    // throw, null for none.
    runner->script("hostnamectl set-hostname box", {{0, "renamed\n", ""}, nullptr});
    runner->script("shutdown -h +1", {{256, "", ""}, nullptr});
    // run looks up the program name alone, so this answers apt-get whatever its arguments are.
    runner->script("apt-get", {{100, "E: no\n", ""}, nullptr});
    // With an exception set, the empty result beside it is not used.
    runner->script("systemd-run", {{}, std::make_exception_ptr(std::runtime_error("refused"))});
    std::vector<KxTest::RecordedCommand::Kind> seenByHook;
    runner->onCommand([&](const KxTest::RecordedCommand& command) { seenByHook.push_back(command.kind); });

    EXPECT_EQ(CommandRunner::current()->exec("hostnamectl set-hostname box"), "renamed\n");
    // A text without a script finds nothing and gets the default answer, which is no error.
    EXPECT_EQ(CommandRunner::current()->exec("unscripted"), "");
    // The scripted status comes back untouched, with no decoding into an exit code.
    EXPECT_EQ(CommandRunner::current()->system("shutdown -h +1"), 256);
    const ProgramCall install{"apt-get", {"install", "x"}, {{"A", "b"}}, true};
    EXPECT_EQ(CommandRunner::current()->run(install), (ProgramResult{100, "E: no\n", ""}));
    EXPECT_THROW(CommandRunner::current()->run({"systemd-run", {}, {}}), std::runtime_error);

    using Kind = KxTest::RecordedCommand::Kind;
    const std::vector<KxTest::RecordedCommand> commands = runner->commands();
    // Five, because the systemd-run call that threw was recorded before its exception was raised.
    ASSERT_EQ(commands.size(), 5u);
    // The hook, too, saw the throwing call, since it runs ahead of the rethrow.
    EXPECT_EQ(seenByHook, (std::vector<Kind>{Kind::exec, Kind::exec, Kind::system, Kind::run, Kind::run}));
    EXPECT_EQ(commands[2].command, "shutdown -h +1");
    EXPECT_EQ(commands[3].call.arguments, install.arguments);
    EXPECT_EQ(commands[3].call.environment, install.environment);
    EXPECT_TRUE(commands[3].call.mergeStandardError);
}

// Compares the runner pointers before, inside and after the scope, so the destructor must put back
// the very same object and not merely an equal one.
TEST(RecordingCommandRunner, TheReplacementEndsWithItsScope) {
    const std::shared_ptr<CommandRunner> before = CommandRunner::current();
    {
        const KxTest::CommandRunnerReplacement replacement(std::make_shared<KxTest::RecordingCommandRunner>());
        EXPECT_NE(CommandRunner::current(), before);
    }
    EXPECT_EQ(CommandRunner::current(), before);
}

}  // namespace
