// The package updater against a recording command runner, and its list refresh against stand-ins
// for apt-get and apt-cache put first in PATH: what it runs, what it reads from the output, what
// it logs. Nothing reaches the real apt-get or systemd-run on this machine.

#include "updater/Updater.h"

#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/boxtest/LogRecorder.h"
#include "kestrovanix/boxtest/RecordingCommandRunner.h"
#include "kestrovanix/testsupport/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <system_error>

namespace {

using KxTest::LogLine;
using KxTest::RecordedCommand;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The runner's scripted answers are found by the command's text, so these constants must equal
// what the updater runs, character for character. In a madison line such as "kestrovanix-norvo |
// 1.4.2 | ..." the bar counts as a field, which makes the version the third one.
const std::string kMadison = "apt-cache madison kestrovanix-norvo | awk '{print $3}'";
// The raw string leaves \n as two characters for dpkg-query to interpret. With "|| true" and the
// error output discarded, a package that is not installed shows up as empty output instead of a
// failed command.
const std::string kInstalled = R"(dpkg-query -W -f='${Version}\n' kestrovanix-norvo 2>/dev/null || true)";
// systemd-run returns once the timer is set, and the restart follows five seconds later, so the
// updater can still read this command's output and log it.
const std::string kRestart = "systemd-run --on-active=5 systemctl restart kestrovanix-norvo.service";

ProgramResult output(const std::string& text, int status = 0) {
    return {status, text, ""};
}

std::string refreshWarning(const std::string& reason) {
    return "Updater::getAvailableVersions: could not refresh the package list: " + reason +
           "; listing from the lists as they are";
}

class UpdaterTest : public ::testing::Test {
protected:
    // Programs started directly appear as "run <program>" without their arguments, shell commands
    // as their full text. Tests that care about arguments look at the recorded call itself.
    std::vector<std::string> commandTexts() const {
        std::vector<std::string> texts;
        for (const RecordedCommand& command : _runner->commands()) {
            texts.push_back(command.kind == RecordedCommand::Kind::run ? "run " + command.call.program
                                                                       : command.command);
        }
        return texts;
    }

    const std::shared_ptr<KxTest::RecordingCommandRunner> _runner = std::make_shared<KxTest::RecordingCommandRunner>();
    // Members are built in this order and destroyed in reverse, so the recording runner is in
    // place before the updater exists and until it is gone. Moving _updater above it would break
    // that.
    const KxTest::CommandRunnerReplacement _replacement{_runner};
    const std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    Updater _updater{KxTest::recordingLogger(_log)};
};

TEST(Updater, RefusesANullLogger) {
    EXPECT_THAT([] { Updater updater(nullptr); },
                ThrowsMessage<std::invalid_argument>(StrEq("Updater::Updater: logger cannot be null")));
}

// The line end, "\n" or "\r\n", is not part of the version, but any other extra character makes
// the whole output unusable: "1.4.2 " and "1.4.2-1" are refused. On a refusal the caller's string
// keeps its old value, which is why it starts as "unchanged".
TEST_F(UpdaterTest, ReadsTheInstalledVersion) {
    struct Case {
        const char* printed;
        bool found;
        const char* version;
    };
    const Case cases[] = {
        {"1.4.2\n", true, "1.4.2"},       {"1.4.2~rc.1+20\r\n", true, "1.4.2~rc.1+20"},
        {"", false, "unchanged"},         {"1.4.2-1\n", false, "unchanged"},
        {"1.4.2 \n", false, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        _runner->script(kInstalled, {output(c.printed), nullptr});
        // The log lasts through all the cases, so a refused case is checked as one more warning
        // than before it. The accepted versions differ from each other, so their trace lines can
        // be counted from zero.
        const std::size_t warnings = _log->count(warn, "Updater::getCurrentInstalledVersion: retruns unchanged");
        std::string version = "unchanged";
        EXPECT_EQ(_updater.getCurrentInstalledVersion(version), c.found);
        EXPECT_EQ(version, c.version);
        if (c.found) {
            EXPECT_EQ(_log->count(trace, std::string("Updater::getCurrentInstalledVersion: retruns ") + c.version), 1u);
        } else {
            EXPECT_EQ(_log->count(warn, "Updater::getCurrentInstalledVersion: retruns unchanged"), warnings + 1);
        }
    }
    // One command per call, and nothing else, whether or not the output could be used.
    EXPECT_EQ(commandTexts(), std::vector<std::string>(std::size(cases), kInstalled));
    EXPECT_THAT([&] { _updater.getCurrentRunningVersion(); },
                ThrowsMessage<std::logic_error>(StrEq("Updater::getCurrentRunningVersion: not implemented")));
}

// Order and duplicates are kept as printed. Lines that do not match are skipped with a warning
// each: "1.3" lacks its third number, and "1.0.0~rc.4+7" still ends in "\r", which the listing,
// unlike the installed version's query, does not strip.
TEST_F(UpdaterTest, ListsTheOfferedVersionsAsPrinted) {
    _runner->script("apt-get", {output("Reading package lists...\n"), nullptr});
    _runner->script(kMadison, {output("1.4.2\n1.3\n1.0.0~rc.4+7\r\n1.4.2\n"), nullptr});
    const Updater::Offer offer = _updater.getAvailableVersions();
    EXPECT_THAT(offer.versions, ElementsAre("1.4.2", "1.4.2"));
    EXPECT_EQ(offer.refreshError, std::nullopt);
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get", kMadison}));
    // Only the product's list, without a shell, bounded in time, its messages untranslated.
    const ProgramCall refresh = _runner->commands()[0].call;
    // Turning off the source parts folder leaves a single list to refresh. List-Cleanup=0 matters
    // because of that: otherwise apt would delete the downloaded indexes of all the sources it was
    // not told about.
    EXPECT_EQ(refresh.arguments,
              (std::vector<std::string>{"-o", "Dir::Etc::sourcelist=sources.list.d/kestrovanix.list", "-o",
                                        "Dir::Etc::sourceparts=-", "-o", "APT::Get::List-Cleanup=0", "-o",
                                        "Dpkg::Use-Pty=0", "-qq", "update"}));
    EXPECT_EQ(refresh.timeLimit, std::chrono::milliseconds(Updater::defaultListRefreshTimeLimit));
    EXPECT_EQ(refresh.environment, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
    EXPECT_EQ(_log->lines(),
              (std::vector<LogLine>{{warn, "Updater::getAvailableVersions: version match failed: 1.3"},
                                    {warn, "Updater::getAvailableVersions: version match failed: 1.0.0~rc.4+7\r"}}));

    // An empty listing is a valid answer, not a failure.
    _runner->script(kMadison, {output(""), nullptr});
    EXPECT_TRUE(_updater.getAvailableVersions().versions.empty());
}

// The counts are running totals. Only the latest failure is remembered: the repeated lock error
// stays at 1, the fetch error in between makes the next lock error news and raises it to 2, and a
// clean refresh clears the memory, so the last step reaches 3.
TEST_F(UpdaterTest, AFailureThatLastsIsLoggedOnce) {
    const ProgramResult lockHeld = output("E: Could not get lock /var/lib/apt/lists/lock\n", 100);
    // Exit status 0, yet it counts as a failure because of the line that was printed.
    const ProgramResult unreachable = output("W: Failed to fetch http://repo.studio.lan/./InRelease\n");
    const struct {
        ProgramResult refresh;
        std::size_t lockWarnings, unreachableWarnings;
    } steps[] = {
        {lockHeld, 1, 0}, {lockHeld, 1, 0},   {unreachable, 1, 1},
        {lockHeld, 2, 1}, {output(""), 2, 1},  // a clean refresh: the same failure after it is news again
        {lockHeld, 3, 1},
    };
    for (const auto& step : steps) {
        _runner->script("apt-get", {step.refresh, nullptr});
        _updater.getAvailableVersions();
        EXPECT_EQ(_log->count(warn, refreshWarning("E: Could not get lock /var/lib/apt/lists/lock")),
                  step.lockWarnings);
        EXPECT_EQ(_log->count(warn, refreshWarning("W: Failed to fetch http://repo.studio.lan/./InRelease")),
                  step.unreachableWarnings);
    }
}

// The gate holds the first caller inside apt-get, before it has read any versions. The second
// caller must then join that listing instead of starting its own, and both receive the same
// versions and the same refresh error.
TEST_F(UpdaterTest, AListingThatStartsWhileOneRunsTakesItsResult) {
    KxTest::Gate gate;
    // Only the directly started program is held; the madison command is a shell command and
    // passes.
    _runner->onCommand([&](const RecordedCommand& command) {
        if (command.kind == RecordedCommand::Kind::run) gate.pass();
    });
    _runner->script(kMadison, {output("1.4.2\n"), nullptr});
    _runner->script("apt-get", {output("E: Could not get lock /var/lib/apt/lists/lock\n", 100), nullptr});
    auto first = std::async(std::launch::async, [&] { return _updater.getAvailableVersions(); });
    ASSERT_TRUE(gate.awaitHeld());
    auto second = std::async(std::launch::async, [&] { return _updater.getAvailableVersions(); });
    // The trace line shows that the second caller has joined. Opening the gate before it appears
    // could let the first listing end, and the second call would then start a listing of its own.
    ASSERT_TRUE(KxTest::eventually(
        [&] { return _log->count(trace, "Updater::getAvailableVersions: waiting for the listing that runs") == 1; }));
    // Whatever the repository offers by now, the second caller gets what the running listing finds.
    _runner->script(kMadison, {output("9.9.9\n"), nullptr});
    gate.open();
    for (std::future<Updater::Offer>* caller : {&first, &second}) {
        const Updater::Offer offer = caller->get();
        EXPECT_THAT(offer.versions, ElementsAre("9.9.9"));
        EXPECT_EQ(offer.refreshError, "E: Could not get lock /var/lib/apt/lists/lock");
    }
    // Two callers, but one refresh, one reading of the lists and, below, one warning.
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get", kMadison}));
    EXPECT_EQ(_log->count(warn, refreshWarning("E: Could not get lock /var/lib/apt/lists/lock")), 1u);

    // A command that cannot start fails the callers of its listing, and the next call runs anew.
    _runner->script("apt-get",
                    {{}, std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "apt-get"))});
    // The exception reaches the caller instead of becoming a refreshError, since here the program
    // did not run at all.
    EXPECT_THROW(_updater.getAvailableVersions(), std::system_error);
    // An empty script stands for a program that prints nothing and exits with 0. The madison
    // answer is still the one set above.
    _runner->script("apt-get", {});
    EXPECT_THAT(_updater.getAvailableVersions().versions, ElementsAre("9.9.9"));
}

TEST_F(UpdaterTest, InstallsThroughAptGetWithoutAShellThenSchedulesTheRestart) {
    _runner->script("apt-get", {output("Setting up kestrovanix-norvo (1.2.3) ...\n"), nullptr});
    _runner->script(kRestart, {output("Running timer as unit: run-u7.timer\n"), nullptr});
    std::vector<bool> flagWhileRunning;
    // Samples the flag during each command. The two true values expected below show that it covers
    // the scheduling of the restart as well as the installation.
    _runner->onCommand([&](const RecordedCommand&) { flagWhileRunning.push_back(_updater.isInstallInProgress()); });

    const Updater::InstallOutcome outcome = _updater.install("1.2.3");

    EXPECT_EQ(outcome.result, Updater::InstallOutcome::Result::Installed);
    // Only apt-get's text is handed back; the output of the restart command goes to the log alone.
    EXPECT_EQ(outcome.output, "Setting up kestrovanix-norvo (1.2.3) ...\n");
    const std::vector<RecordedCommand> commands = _runner->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].kind, RecordedCommand::Kind::run);
    const ProgramCall& call = commands[0].call;
    EXPECT_EQ(call.program, "apt-get");
    // The package and its version travel as one argument, with no shell to interpret them.
    // --allow-downgrades lets an older version be chosen, --force-confold keeps configuration
    // files changed on the device, and the noninteractive frontend below keeps the run from
    // stopping at a question.
    EXPECT_EQ(call.arguments,
              (std::vector<std::string>{"-y", "--allow-downgrades", "-o", "Dpkg::Use-Pty=0", "-o",
                                        "Dpkg::Options::=--force-confold", "-o", "Acquire::Retries=3",
                                        "--no-install-recommends", "install", "kestrovanix-norvo=1.2.3"}));
    EXPECT_EQ(call.environment,
              (std::vector<std::pair<std::string, std::string>>{{"DEBIAN_FRONTEND", "noninteractive"}}));
    // apt-get's error lines must land in the same text as its normal output, since that text is
    // what the outcome and the log show.
    EXPECT_TRUE(call.mergeStandardError);
    EXPECT_EQ(commands[1].kind, RecordedCommand::Kind::exec);
    EXPECT_EQ(commands[1].command, kRestart);
    EXPECT_EQ(flagWhileRunning, (std::vector<bool>{true, true}));
    EXPECT_FALSE(_updater.isInstallInProgress());
    // The whole log in order. The results of both commands are logged as warnings even when all
    // went well, which other tests that count warnings rely on.
    EXPECT_EQ(_log->lines(),
              (std::vector<LogLine>{
                  {trace, "Updater::install: 1.2.3"},
                  {warn, "Updater::install: install result: Setting up kestrovanix-norvo (1.2.3) ...\n"},
                  {warn, "Updater::install: schedule service restart result: Running timer as unit: run-u7.timer\n"},
                  {trace, "Updater::install 1.2.3 complete"}}));
}

// A non-zero exit status is reported through the outcome, not by an exception, and the restart is
// scheduled all the same. The log gets the usual result line plus an error with the status.
TEST_F(UpdaterTest, AFailedInstallationIsAnErrorAndStillRestarts) {
    _runner->script("apt-get", {output("E: Version '9.9.9' for 'kestrovanix-norvo' was not found\n", 100), nullptr});
    const Updater::InstallOutcome outcome = _updater.install("9.9.9");
    EXPECT_EQ(outcome.result, Updater::InstallOutcome::Result::Failed);
    EXPECT_EQ(outcome.output, "E: Version '9.9.9' for 'kestrovanix-norvo' was not found\n");
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get", kRestart}));
    EXPECT_EQ(_log->count(warn,
                          "Updater::install: install result: E: Version '9.9.9' for 'kestrovanix-norvo' was "
                          "not found\n"),
              1u);
    EXPECT_EQ(_log->count(err, "Updater::install: installing version 9.9.9 failed with exit status 100"), 1u);
}

// Both commands are made to throw in turn. When apt-get cannot start, no restart is scheduled; in
// either case the exception reaches the caller and the flag is down again, without which every
// later installation would be answered with Busy.
TEST_F(UpdaterTest, TheFlagIsClearedWhenACommandCannotRun) {
    _runner->script("apt-get",
                    {{}, std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "apt-get"))});
    EXPECT_THROW(_updater.install("1.2.3"), std::system_error);
    EXPECT_FALSE(_updater.isInstallInProgress());
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get"}));

    // The installation now succeeds, so the exception that follows comes from the restart command.
    _runner->script("apt-get", {});
    _runner->script(kRestart, {{}, std::make_exception_ptr(std::runtime_error("popen() failed!"))});
    EXPECT_THROW(_updater.install("1.2.3"), std::runtime_error);
    EXPECT_FALSE(_updater.isInstallInProgress());
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
    // A future from std::async waits for its task when destroyed. Declared before the gate, it is
    // destroyed after it, so a failed assertion cannot leave the test waiting for a held task.
    std::future<void> first;
    KxTest::Gate gate;  // opened before first is waited for, on every way out
    _runner->onCommand([&](const RecordedCommand& command) {
        if (command.kind == RecordedCommand::Kind::run) gate.pass();
    });
    first = std::async(std::launch::async, [&] { _updater.install("1.2.3"); });
    ASSERT_TRUE(gate.awaitHeld());
    // Marks where the log stands, so that the lines of the two turned-away calls can be compared
    // on their own.
    const std::size_t linesBefore = _log->lines().size();
    // The second call returns at once with Busy instead of waiting. The query for the installed
    // version is turned away too, with the caller's string left untouched and no dpkg-query run.
    EXPECT_EQ(_updater.install("2.0.0").result, Updater::InstallOutcome::Result::Busy);
    std::string version = "none";
    EXPECT_FALSE(_updater.getCurrentInstalledVersion(version));
    EXPECT_EQ(version, "none");
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get"}));
    // Each call's opening trace line, nothing after it.
    const std::vector<LogLine> lines = _log->lines();
    EXPECT_EQ(std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              (std::vector<LogLine>{{trace, "Updater::install: 2.0.0"},
                                    {trace, "Updater::getCurrentInstalledVersion: requested"}}));
    gate.open();
    first.get();

    _runner->onCommand(nullptr);
    // Once the first installation has ended the updater accepts the next one, which runs both
    // commands again.
    _updater.install("2.0.0");
    EXPECT_EQ(commandTexts(), (std::vector<std::string>{"run apt-get", kRestart, "run apt-get", kRestart}));
    EXPECT_EQ(_runner->commands()[2].call.arguments.back(), "kestrovanix-norvo=2.0.0");
}

// The text must match as a whole: three numbers, then optionally "~" with a pre-release, then
// optionally "+" with a numeric build. So "1.2.3~a.." style gaps, "1.2.3+b" and "1.2.3+1~a" fail
// just like shell fragments and added options. The explicit length of 6 in the last entry keeps
// the NUL character, which a plain literal would lose.
TEST_F(UpdaterTest, RefusesTextsThatAreNotVersions) {
    for (const std::string& text : std::vector<std::string>{"1.2.3; reboot",
                                                            "$(reboot)",
                                                            "1.2.3 -o APT::Get::Foo=1",
                                                            "1.2.3\n",
                                                            "",
                                                            " 1.2.3",
                                                            "1.0.0-rc.4",
                                                            "1.2.3 && reboot",
                                                            "1.2",
                                                            "1.2.3.4",
                                                            "1..2.3",
                                                            "1.2.3~",
                                                            "1.2.3~a.",
                                                            "1.2.3~a..b",
                                                            "1.2.3+",
                                                            "1.2.3+1.",
                                                            "1.2.3+b",
                                                            "1.2.3+1~a",
                                                            "1.2.3~a+1+2",
                                                            "v1.2.3",
                                                            std::string("1.2.3\0", 6)}) {
        EXPECT_EQ(_updater.install(text).result, Updater::InstallOutcome::Result::Refused);
        EXPECT_FALSE(_updater.isInstallInProgress());
    }
    // A refusal comes before any command, the restart included.
    EXPECT_TRUE(_runner->commands().empty());
    EXPECT_EQ(_log->count(err, R"(Updater::install: refused "1.2.3; reboot": not a package version)"), 1u);
    // The raw string expects a backslash and an "n": the refused text is logged with its line
    // break escaped, so it cannot begin a log line of its own.
    EXPECT_EQ(_log->count(err, R"(Updater::install: refused "1.2.3\n": not a package version)"), 1u);
    EXPECT_EQ(_log->count(err, R"(Updater::install: refused "": not a package version)"), 1u);

    // Pre-releases are written with "~" in a package version; length is no fault.
    for (const std::string& text : {std::string("1.0.0~rc.4+20240101"), std::string("01.2.3~~a.B~.7+0.00"),
                                    "1.2.3~" + std::string(100000, 'a')}) {
        _updater.install(text);
        // Each accepted version adds two commands, so the restart is the last one and the
        // installation the one before it; three versions make the 6 expected at the end.
        EXPECT_EQ(_runner->commands().back().command, kRestart);
        EXPECT_EQ(_runner->commands()[_runner->commands().size() - 2].call.arguments.back(),
                  "kestrovanix-norvo=" + text);
    }
    EXPECT_EQ(_runner->commands().size(), 6u);
}

// Stand-ins for apt-get and apt-cache first in PATH, run for real by the default command runner.
// The apt-get stand-in notes the locale it was given, prints what the test put in a file, on
// its output or its error output, and exits with the test's status, or hangs.
class UpdaterRefreshTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name into the buffer it is given, so the pattern is a modifiable
    // string. The old PATH stays behind the new folder because the scripts and the updater's
    // commands still need the system's own tools, such as cat, sleep and awk.
    UpdaterRefreshTest() : _previousPath(std::getenv("PATH")) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_updater_XXXXXX").string();
        _folder = mkdtemp(pattern.data());
        // Three columns as apt-cache madison prints them, so the real awk in the updater's command
        // picks out 1.4.2.
        writeProgram("apt-cache", "printf 'kestrovanix-norvo |      1.4.2 | http://repo.studio.lan ./ Packages\\n'\n");
        writeProgram("systemd-run", "echo 'Running timer as unit: run-u7.timer'\n");
        setenv("PATH", (_folder.string() + ":" + _previousPath).c_str(), 1);
    }
    ~UpdaterRefreshTest() override {
        // PATH is restored before the folder goes, so it never names a removed folder.
        setenv("PATH", _previousPath.c_str(), 1);
        std::filesystem::remove_all(_folder);
    }

    // status: the exit status, or nullopt to hang past any time limit.
    void standInRefresh(const std::string& printed, bool onErrorOutput, std::optional<int> status) {
        // The text goes through a file instead of into the script, so quotes, "\r" and control
        // characters arrive without the shell touching them.
        std::ofstream(_folder / "printed", std::ios::binary | std::ios::trunc) << printed;
        // Removes the note of an earlier case, which would otherwise pass for this run's.
        std::filesystem::remove(_folder / "locale");
        const std::string folder = _folder.string();
        // The locale is noted before anything is printed, so its file also tells a waiting test
        // that the program has started. "exec" makes sleep take the shell's place: ending the
        // process then ends the sleep itself, with no child left holding the output open.
        writeProgram("apt-get", "printf '%s' \"$LC_ALL\" > '" + folder + "/locale'\ncat '" + folder + "/printed'" +
                                    (onErrorOutput ? " >&2" : "") + "\n" +
                                    (status ? "exit " + std::to_string(*status) : "exec sleep 60") + "\n");
    }
    // Gives an empty string while the file does not exist, so it can be polled.
    std::string localeGiven() const {
        std::ifstream file(_folder / "locale");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    void writeProgram(const std::string& name, const std::string& body) const {
        std::ofstream(_folder / name, std::ios::trunc) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(_folder / name, std::filesystem::perms::owner_all);
    }

    const std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    const std::string _previousPath;
    std::filesystem::path _folder;
};

// The exit status alone does not decide. apt-get can exit with 0 after a failed fetch, so its
// lines are searched and the first one that tells of a failure becomes the reason. Known harmless
// warnings are passed over, and only a non-zero status without such a line gets the general text.
// Whatever happens, the versions are still listed.
TEST_F(UpdaterRefreshTest, AFailedRefreshSaysWhyAndTheListsAreReadAsTheyAre) {
    const std::string unreachable =
        "W: Failed to fetch http://repo.studio.lan/./InRelease  Could not connect to repo.studio.lan:80 "
        "(10.0.0.5) - connect (101: Network is unreachable)";
    const std::string flatRepository =
        "W: The repository 'http://repo.studio.lan ./ Release' does not have a "
        "Release file.\nN: Data from such a repository can't be authenticated.\n";
    const std::string keyring =
        "W: http://repo.studio.lan/./InRelease: Key is stored in legacy trusted.gpg keyring "
        "(/etc/apt/trusted.gpg), see the DEPRECATION section in apt-key(8) for details.\n";
    const std::string noListFile =
        "W: Unable to read /etc/apt/sources.list.d/kestrovanix.list - RealFileExists (2: No such file or directory)";
    // What the refresh's "no list folder" option makes apt print, list file or not.
    const std::string otherUnreadable =
        "W: Unable to read /etc/apt/-/ - DirectoryExists (2: No such file or directory)\n";
    // The unreadable list file counts as a failure while the similar line about "/etc/apt/-/" does
    // not. Of "E: The list is broken\r\nE: later" only the first line is taken, without its "\r";
    // the indented line after "Err:1" is left out; and the escape character 0x1b is reported as
    // the visible text \x1b.
    const struct {
        const char* name;
        std::string printed;
        std::optional<int> status;  // nullopt: hangs
        std::optional<std::string> refreshError;
    } cases[] = {
        {"silent", "", 0, std::nullopt},
        {"an error", "Reading package lists...\nE: Could not get lock /var/lib/apt/lists/lock\n", 100,
         "E: Could not get lock /var/lib/apt/lists/lock"},
        {"a failed fetch, exit 0",
         unreachable + "\nW: Some index files failed to download. They have been ignored, or old ones used "
                       "instead.\n",
         0, unreachable},
        {"failed downloads, exit 0", "W: Some index files failed to download. They have been ignored.\n", 0,
         "W: Some index files failed to download. They have been ignored."},
        {"an index not fetched", "Err:1 http://repo.studio.lan ./ InRelease\n  Temporary failure resolving\n", 100,
         "Err:1 http://repo.studio.lan ./ InRelease"},
        {"no list file, exit 0", otherUnreadable + noListFile + "\n", 0, noListFile},
        {"harmless warnings", flatRepository + keyring + otherUnreadable, 0, std::nullopt},
        {"the first failure after harmless warnings", keyring + "E: The list is broken\r\nE: later\n", 100,
         "E: The list is broken"},
        {"a failure line with control characters", "E: bad\x1b[0m state\n", 100, "E: bad\\x1b[0m state"},
        {"a failure without a line", keyring, 100, "the package list refresh ended with exit status 100"},
        {"the time limit", "Get:1 http://repo.studio.lan ./ InRelease\n", std::nullopt,
         "the package list refresh took longer than 0.1 s and was ended"},
    };
    for (const auto& c : cases) {
        // The reason must be found on either output, whatever the stream.
        for (const bool onErrorOutput : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onErrorOutput ? " on the error output" : " on the output"));
            standInRefresh(c.printed, onErrorOutput, c.status);
            // A new updater for each run has no earlier failure in memory, so the same reason is
            // logged again for the second stream. The hanging case gets 100 ms, which the message
            // gives as 0.1 s.
            Updater updater(KxTest::recordingLogger(_log),
                            c.status ? Updater::defaultListRefreshTimeLimit : std::chrono::milliseconds(100));
            // All runs share one log, so only the lines after this point belong to this one.
            const std::size_t logged = _log->lines().size();

            const Updater::Offer offer = updater.getAvailableVersions();

            EXPECT_THAT(offer.versions, ElementsAre("1.4.2"));
            EXPECT_EQ(offer.refreshError, c.refreshError);
            // A refresh ended at its limit may be ended before it has noted anything.
            if (c.status) {
                EXPECT_EQ(localeGiven(), "C");
            }
            const std::vector<LogLine> lines = _log->lines();
            std::vector<LogLine> expected;
            if (c.refreshError) expected.push_back({warn, refreshWarning(*c.refreshError)});
            // The refresh warning is the only line allowed, and a clean refresh must log nothing.
            EXPECT_EQ(std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()), expected);
        }
    }
}

TEST_F(UpdaterRefreshTest, TheServiceStopEndsARefreshWithoutAWarningAndLeavesAnInstallationToItsEnd) {
    const std::string endedByStop = "the package list refresh was ended as the service stops";
    // Counts over the whole shared log, errors included, so the final number covers both updaters
    // of this test.
    const auto warnings = [&] {
        const std::vector<LogLine> lines = _log->lines();
        return std::count_if(lines.begin(), lines.end(), [](const LogLine& line) { return line.level >= warn; });
    };
    Updater updater(KxTest::recordingLogger(_log));
    standInRefresh("Get:1 http://repo.studio.lan ./ InRelease\n", false, std::nullopt);
    auto listing = std::async(std::launch::async, [&] { return updater.getAvailableVersions(); });
    ASSERT_TRUE(KxTest::eventually([&] { return localeGiven() == "C"; }));
    updater.stop();
    // Well within the refresh's own limit.
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Updater::Offer offer = listing.get();
    // Only the refresh is cut short: the lists are still read, and the reason is returned to the
    // caller without being logged as a warning.
    EXPECT_THAT(offer.versions, ElementsAre("1.4.2"));
    EXPECT_EQ(offer.refreshError, endedByStop);
    EXPECT_EQ(warnings(), 0);

    // An installation that runs as the service stops goes on to its end; a refresh meanwhile is
    // ended at once.
    const std::string folder = _folder.string();
    writeProgram("apt-get", "case \"$*\" in *install*) ;; *) exec sleep 60 ;; esac\ntouch '" + folder +
                                "/installing'\nwhile [ ! -e '" + folder +
                                "/go' ]; do sleep 0.05; done\necho 'Setting up kestrovanix-norvo (1.2.3) ...'\n");
    Updater installer(KxTest::recordingLogger(_log));
    auto installing = std::async(std::launch::async, [&] { return installer.install("1.2.3"); });
    // Deliberately not an ASSERT: leaving here would skip the creation of "go", and the future
    // would wait on destruction for a script that never ends.
    EXPECT_TRUE(KxTest::eventually([&] { return std::filesystem::exists(_folder / "installing"); }));
    installer.stop();
    // This refresh begins after stop(), while the installation is still held. It would sleep for
    // 60 seconds if the stop applied only to refreshes already running.
    EXPECT_EQ(installer.getAvailableVersions().refreshError, endedByStop);
    // Creating the file lets the installation finish, after the stop; its outcome is complete,
    // output included.
    std::ofstream(_folder / "go").close();
    const Updater::InstallOutcome outcome = installing.get();
    EXPECT_EQ(outcome.result, Updater::InstallOutcome::Result::Installed);
    EXPECT_EQ(outcome.output, "Setting up kestrovanix-norvo (1.2.3) ...\n");
    EXPECT_EQ(warnings(), 2) << "the installation's two result lines";
}

}  // namespace
