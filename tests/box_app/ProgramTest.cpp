#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real program, started from the output folder (the tests' working folder) with a settings
// folder of its own; its standard output and error are read through pipes.
class Program {
public:
    Program(const fs::path& settingsFolder, std::vector<std::string> args = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> environment{"KESTROVANIX_NORVO_SETTINGS_DIR=" + settingsFolder.string() + "/"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("KESTROVANIX_NORVO_", 0) != 0) environment.emplace_back(*e);
        }
        std::vector<char*> envp, argv{const_cast<char*>("./kestrovanix-norvo")};
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&_pid, "./kestrovanix-norvo", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        _out = out[0];
        _err = err[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Program() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_out);
        ::close(_err);
    }

    // Reads until text appears on standard output (or error), or the time is up; a quiet spell
    // (a slow sanitizer start) does not end the wait.
    bool awaitOutput(const std::string& text, bool onError = false, std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::string& seen = onError ? _errText : _outText;
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Closed pipes answer at once.
            if (!readSome(500)) std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    void signal(int sig) { ::kill(_pid, sig); }
    // Sends sig and waits for the exit code, as awaitExit. ThreadSanitizer's runtime holds a
    // signal back until the thread that took it enters one of its wrappers, which a thread parked
    // in a system call may not do for a long time; there the signal is sent again each second.
    int terminateWith(int sig) {
#ifdef __SANITIZE_THREAD__
        for (int attempt = 0; attempt < 20; ++attempt) {
            signal(sig);
            if (const int code = awaitExit(1s); code != -1 || _pid == -1) return code;
        }
        return -1;
#else
        signal(sig);
        return awaitExit();
#endif
    }
    // The exit code, -1 when it was ended by a signal or did not end in time.
    int awaitExit(std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                while (readSome(100)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Closed pipes answer at once, before the process can be waited for.
            if (!readSome(50)) std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    const std::string& out() const {
        return _outText;
    }
    const std::string& err() const {
        return _errText;
    }

private:
    // False when nothing came within the wait.
    bool readSome(int waitMs) {
        pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) <= 0) return false;
        bool got = false;
        char buffer[4096];
        for (auto [fd, text] : {std::pair{_out, &_outText}, std::pair{_err, &_errText}}) {
            const pollfd& p = fd == _out ? fds[0] : fds[1];
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<std::size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t _pid = -1;
    int _out = -1;
    int _err = -1;
    std::string _outText;
    std::string _errText;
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

TEST_F(ProgramTest, ASignalWhileTheApplicationIsBuiltEndsItWithZero) {
    const fs::path fifo = _folder / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program program(_folder);
    // Opening the FIFO returns once the program opened it: construction waits for its text.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    program.signal(SIGINT);
    ASSERT_TRUE(program.awaitOutput("TERMINATE SIGNAL RECEIVED"));
    ::close(writer);
    EXPECT_EQ(program.awaitExit(), 0) << program.out() << program.err();
}

TEST_F(ProgramTest, LedTestWithoutTheLedEndsWithOneAndBuildsNoApplication) {
    Program program(_folder, {"-ledtest"});
    EXPECT_EQ(program.awaitExit(), 1);
    EXPECT_EQ(program.out(), "Start led test sequence\n");
    EXPECT_NE(program.err().find("lgGpiochipOpen() failed"), std::string::npos) << program.err();
}

}  // namespace
