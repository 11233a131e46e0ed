// Programs run without a shell: literal arguments, environment, output, status and descriptors.

#include "system/CommandRunner.h"
#include "system/Descriptor.h"
#include "system/ProgramRun.h"

#include "kestrovanix/testsupport/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <system_error>

namespace {

using ::testing::HasSubstr;

// The script travels as one argument after -c; the empty braces add no environment variables.
ProgramResult shell(const std::string& script, bool merge = false) {
    return Utils::runProgram({"sh", {"-c", script}, {}, merge});
}

std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        const int flags = ::fcntl(fd, F_GETFD);
        // A number that is no longer open gives -1 and is left out. Those marked close-on-exec
        // vanish when a program starts, so a child cannot inherit them.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
    }
    return fds;
}

// Reading the folder takes a descriptor of its own, which is counted too; it is the same in each
// call, so the results are good for comparing with one another.
std::size_t openDescriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(ProgramRun, ArgumentsArriveLiterally) {
    const std::filesystem::path victim = std::filesystem::temp_directory_path() / "kx-program-run-victim";
    // A file that the rm texts below would delete if a shell ever interpreted them.
    std::ofstream(victim) << "keep";
    const std::vector<std::string> texts = {
        "; rm " + victim.string(), "$(rm " + victim.string() + ")", "`reboot`", "a b", "'q'\"", "", "-o", "x\ny"};
    // printf repeats its format for each further argument, so "a b" prints as [a b] and the empty
    // one as []; a split, joined or dropped argument would change the brackets.
    std::vector<std::string> arguments{"[%s]"};
    arguments.insert(arguments.end(), texts.begin(), texts.end());

    const ProgramResult result = Utils::runProgram({"printf", arguments, {}});

    std::string expected;
    for (const std::string& text : texts) expected += "[" + text + "]";
    EXPECT_EQ(result, (ProgramResult{0, expected, ""}));
    EXPECT_TRUE(std::filesystem::exists(victim));
    std::filesystem::remove(victim);
}

TEST(ProgramRun, ExitStatusOfAnExitAndOfASignal) {
    EXPECT_EQ(shell("exit 0").exitStatus, 0);
    EXPECT_EQ(shell("exit 3").exitStatus, 3);
    // $$ is the shell's own process id, so it dies of SIGTERM, which is number 15, and 128 + 15 =
    // 143 is reported.
    EXPECT_EQ(shell("kill -TERM $$").exitStatus, 128 + 15);
}

TEST(ProgramRun, ATimeLimitEndsTheProgramAndWhatItStarted) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        // What it started holds the output open: it is ended with it.
        {"sleep 600 & echo started; wait", 128 + SIGTERM},
        // One that ignores SIGTERM (and passes that on) is killed.
        {"trap '' TERM; echo started; sleep 600", 128 + SIGKILL},
        // One that closed its output before the limit is ended all the same, not seconds later at
        // its own end.
        {"echo started; exec >&- 2>&-; sleep 10", 128 + SIGTERM},
        {"trap '' TERM; echo started; exec >&- 2>&-; sleep 10", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProgramCall call{"sh", {"-c", c.script}, {}};
        // Long enough for the shell to set its trap and print before the end comes.
        call.timeLimit = std::chrono::seconds(1);
        const ProgramResult result = Utils::runProgram(call);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.exitStatus, c.status);
        // What was printed before the limit is kept.
        EXPECT_EQ(result.output, "started\n");
    }
    ProgramCall quick{"echo", {"in time"}, {}};
    quick.timeLimit = std::chrono::seconds(60);
    EXPECT_EQ(Utils::runProgram(quick), (ProgramResult{0, "in time\n", ""}));
}

TEST(ProgramRun, ACancelEndsTheProgramAsTheTimeLimitWouldAndIsToldApart) {
    const std::filesystem::path started = std::filesystem::temp_directory_path() / "kx-program-run-started";
    const struct {
        const char* script;  // $0 is the file it makes once it runs
        int status;
    } cases[] = {
        {"sleep 600 & echo started; touch \"$0\"; wait", 128 + SIGTERM},
        {"trap '' TERM; echo started; touch \"$0\"; sleep 600", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The file left by the first case would otherwise let the second be cancelled before its
        // shell has set the trap.
        std::filesystem::remove(started);
        // Starts at 0, which is not readable; the write of 1 below makes it readable.
        const Descriptor cancel(::eventfd(0, EFD_CLOEXEC));
        ProgramCall call{"sh", {"-c", c.script, started.string()}, {}};
        call.cancel = cancel.get();
        // runProgram blocks until the program ends, so it needs a thread of its own while this one
        // cancels.
        auto running = std::async(std::launch::async, [&] { return Utils::runProgram(call); });
        // The script touches the file after its trap and its echo, so from here on both the
        // expected status and the output are settled.
        ASSERT_TRUE(KxTest::eventually([&] { return std::filesystem::exists(started); }));
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(cancel.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        const ProgramResult result = running.get();
        EXPECT_TRUE(result.cancelled);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.output, "started\n");

        // The cancel stays: a program started after it is ended at once.
        call.arguments = {"-c", "sleep 600"};
        // Nobody has read the counter back to 0, so it is still readable; without that this call
        // would last 600 s.
        EXPECT_TRUE(Utils::runProgram(call).cancelled);
    }
    std::filesystem::remove(started);
    // One that ends by itself is not cancelled.
    const Descriptor unused(::eventfd(0, EFD_CLOEXEC));
    ProgramCall quick{"echo", {"in time"}, {}};
    quick.cancel = unused.get();
    EXPECT_EQ(Utils::runProgram(quick), (ProgramResult{0, "in time\n", ""}));
}

TEST(ProgramRun, StandardErrorSeparateOrMerged) {
    EXPECT_EQ(shell("echo out; echo err >&2; echo more"), (ProgramResult{0, "out\nmore\n", "err\n"}));
    // Merged, both streams share one pipe, so the lines keep the order in which they were written.
    EXPECT_EQ(shell("echo out; echo err >&2; echo more", true), (ProgramResult{0, "out\nerr\nmore\n", ""}));
    // More than a pipe holds on standard error before anything on standard output.
    const ProgramResult big = shell("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done");
    // 200000 bytes exceed the 65536 a Linux pipe holds by default. Reading standard output to its
    // end first would leave the program stuck writing errors and the test waiting for "done".
    EXPECT_EQ(big.output, "done\n");
    EXPECT_EQ(big.errorOutput, std::string(200000, 'e'));
}

TEST(ProgramRun, AddedVariablesJoinOrReplaceTheInheritedOnes) {
    ::setenv("KX_RUN_EXISTING", "old", 1);
    const ProgramResult result = Utils::runProgram(
        {"sh",
         {"-c", "printf '%s|%s|%s|' \"$KX_RUN_ADDED\" \"$KX_RUN_EXISTING\" \"$HOME\"; env | grep -c ^KX_RUN_EXISTING="},
         {{"KX_RUN_ADDED", "a b;c"}, {"KX_RUN_EXISTING", "new"}}});
    ::unsetenv("KX_RUN_EXISTING");
    // The final 1 is grep's count of KX_RUN_EXISTING entries: the old value was replaced, not kept
    // beside the new one. HOME shows that the rest is inherited.
    EXPECT_EQ(result.output, std::string("a b;c|new|") + ::getenv("HOME") + "|1\n");
}

TEST(ProgramRun, StandardInputIsEmpty) {
    // cat copies its input until the end, so it returns at once without output; with an open input
    // it would wait.
    EXPECT_EQ(shell("cat; echo end").output, "end\n");
}

TEST(ProgramRun, AProgramThatCannotStartThrowsWithItsName) {
    const std::size_t before = openDescriptors();
    try {
        Utils::runProgram({"kx-no-such-program", {"x"}, {}});
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        // system_error joins the program name and the text for the error code with a colon.
        EXPECT_STREQ(e.what(), "kx-no-such-program: No such file or directory");
    }
    // A failed start must also close whatever was opened for the program's output.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ProgramRun, LeavesNoDescriptorBehindOrInTheProgram) {
    // Taken before the run: the test process may itself have been started with pipes that pass on
    // to its children, and those are not runProgram's doing.
    const std::set<int> inherited = inheritableDescriptors();
    const std::size_t before = openDescriptors();
    // find lists its own descriptors, one line each with number and link target, such as "1
    // pipe:[4711]".
    const ProgramResult result =
        Utils::runProgram({"find", {"/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\\n"}, {}});
    EXPECT_EQ(openDescriptors(), before);

    // Besides its standard output and error, the program holds no pipe that a child would not inherit anyway.
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // stoi stops at the space, so it reads just the descriptor number.
        const int fd = std::stoi(line);
        if (line.find(" pipe:") != std::string::npos && fd > 2) {
            EXPECT_TRUE(inherited.count(fd)) << line;
        }
    }
    // Proves that the listing was not empty, in which case the loop above would have checked
    // nothing.
    EXPECT_THAT(result.output, HasSubstr("1 pipe:"));
    EXPECT_THAT(result.output, HasSubstr("2 pipe:"));
}

TEST(CommandRunner, TheDefaultRunsForRealAndAReplacementIsUndone) {
    const std::shared_ptr<CommandRunner> real = CommandRunner::current();
    EXPECT_EQ(real->exec("echo hello"), "hello\n");
    // system returns a wait status, from which the exit code must be extracted, unlike run, whose
    // exitStatus is the code itself.
    EXPECT_EQ(WEXITSTATUS(real->system("exit 4")), 4);
    EXPECT_EQ(real->run({"echo", {"a"}, {}}).output, "a\n");

    const auto other = std::make_shared<CommandRunner>();
    EXPECT_EQ(CommandRunner::replace(other), real);
    EXPECT_EQ(CommandRunner::current(), other);
    // Replacing with null hands back the runner that was in place and leaves a usable one as
    // current, so later tests still have a runner.
    EXPECT_EQ(CommandRunner::replace(nullptr), other);
    EXPECT_NE(CommandRunner::current(), nullptr);
}

}  // namespace
