#include <kestrovanix/testsupport/ChildProcess.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The real program, started from the output folder (the tests' working folder) with a settings
// folder of its own.
class Program : public KxTest::ChildProcess {
public:
    Program(const fs::path& settingsFolder, std::vector<std::string> args = {})
        : ChildProcess("./kestrovanix-norvo", std::move(args),
                       {"KESTROVANIX_NORVO_SETTINGS_DIR=" + settingsFolder.string() + "/"}, "KESTROVANIX_NORVO_") {}
};

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        std::string pattern = (fs::temp_directory_path() / "kx-norvo-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        _folder = pattern;
    }
    ~ProgramTest() override { fs::remove_all(_folder); }

    fs::path _folder;
};

TEST_F(ProgramTest, EachTerminateSignalEndsTheServiceWithZero) {
    for (int sig : {SIGTSTP, SIGINT, SIGQUIT}) {
        Program program(_folder);
        // The default environment's plug-in is not shipped: the run fails at the environment and
        // the loop waits for new settings instead of starting again.
        ASSERT_TRUE(program.awaitOutput("Waiting for new settings")) << program.out();
        EXPECT_NE(program.out().find("Failed to start app, code: "), std::string::npos) << program.out();
        EXPECT_NE(program.out().find("Failed to load dynamic library: "), std::string::npos) << program.out();
        EXPECT_EQ(program.terminateWith(sig), 0) << "signal " << sig << "\n" << program.out() << program.err();
        EXPECT_NE(program.out().find("TERMINATE SIGNAL RECEIVED\n"), std::string::npos);
        const std::string& out = program.out();
        EXPECT_EQ(out.find("Failed to start app", out.find("Failed to start app") + 1), std::string::npos) << out;
        // The console shows warnings and worse only; the defaults are not written to a file.
        EXPECT_EQ(program.out().find("] [info] "), std::string::npos) << program.out();
        EXPECT_FALSE(fs::exists(_folder / "settings.json"));
    }
}

// A FIFO in place of the settings file once held the start until someone wrote to it.
TEST_F(ProgramTest, ASettingsFifoIsNeverOpenedAndTheServiceStartsOnTheDefaults) {
    const fs::path fifo = _folder / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program program(_folder);
    ASSERT_TRUE(program.awaitOutput("Waiting for new settings")) << program.out();
    EXPECT_NE(program.out().find("Settings::fromFile: failed to read settings: "), std::string::npos) << program.out();
    // No reader holds it: a writer that does not wait finds none.
    EXPECT_EQ(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(program.terminateWith(SIGINT), 0) << program.out() << program.err();
}

TEST_F(ProgramTest, LedTestWithoutTheLedEndsWithOneAndBuildsNoApplication) {
    Program program(_folder, {"-ledtest"});
    EXPECT_EQ(program.awaitExit(), 1);
    EXPECT_EQ(program.out(), "Start led test sequence\n");
    EXPECT_NE(program.err().find("lgGpiochipOpen() failed"), std::string::npos) << program.err();
}

}  // namespace
