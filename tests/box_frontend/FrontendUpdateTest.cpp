/*
 * Tests the routes that list and install software versions, with the updater's commands answered
 * by a recording runner instead of the system. The fixture's constructor scripts the offered and
 * the installed version and starts the server; a test then scripts apt-get to fail or holds an
 * installation back, and sends its requests. Besides the answers, the tests check the runner's
 * record for the packages handed to apt-get and the restarts scheduled. That record grows over a
 * whole test, so loops compare with what it held before the round.
 */
#include "FrontendFixture.h"
#include "kestrovanix/boxtest/Gate.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace KxTest {
namespace {

// madison prints the package, a bar and the version as its first three fields, so $3 is the
// version.
const char* const offeredVersions = "apt-cache madison kestrovanix-norvo | awk '{print $3}'";
// The doubled backslash leaves \n for dpkg-query to turn into a line feed. The || true makes the
// command succeed even when the package is not installed.
const char* const installedVersion = "dpkg-query -W -f='${Version}\\n' kestrovanix-norvo 2>/dev/null || true";
// systemd runs the restart from a timer five seconds later, outside the request that asked for it.
const char* const scheduleRestart = "systemd-run --on-active=5 systemctl restart kestrovanix-norvo.service";

// apt-get also runs to refresh the package list, so the program's name is not enough: install must
// be among its arguments.
bool isInstall(const RecordedCommand& command) {
    const std::vector<std::string>& arguments = command.call.arguments;
    return command.kind == RecordedCommand::Kind::run && command.call.program == "apt-get" &&
           std::find(arguments.begin(), arguments.end(), "install") != arguments.end();
}

// The update routes over the stand-in's updater, whose commands reach the recording runner.
class FrontendUpdateTest : public FrontendTest {
protected:
    // The members are built before this body runs, so the replacement is already in place when the
    // server starts.
    FrontendUpdateTest() {
        _runner->script(offeredVersions, {{0, "1.2.3\n1.3.0~rc.1\n", {}}, {}});
        _runner->script(installedVersion, {{0, "1.2.0\n", {}}, {}});
        start();
    }

    // The package arguments apt-get was started with, in order.
    std::vector<std::string> installs() const {
        std::vector<std::string> packages;
        for (const RecordedCommand& command : _runner->commands()) {
            // The package, as name=version, is the last argument, after install and any options.
            if (isInstall(command)) packages.push_back(command.call.arguments.back());
        }
        return packages;
    }
    std::size_t restartsScheduled() const {
        std::size_t count = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const RecordedCommand& command : _runner->commands()) count += command.command == scheduleRestart;
        return count;
    }

    // Takes _runner from the base class, which is built first and destroyed last, so the runner is
    // there for as long as the replacement.
    CommandRunnerReplacement _replacement{_runner};
};

TEST_F(FrontendUpdateTest, SoftwareVersionsListTheOfferedOnesThenTheInstalledOne) {
    const Answer answer = getSlow("/getsoftwareversions");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, "{\n\"installed\": \"1.2.0\",\n\"versions\": [\n\"1.2.3\",\n\"1.3.0~rc.1\"\n]\n}");
    EXPECT_EQ(logged(spdlog::level::trace, "Found software version: 1.3.0~rc.1"), 1u);
    EXPECT_EQ(logged(spdlog::level::trace, "Installed version: 1.2.0"), 1u);
}

TEST_F(FrontendUpdateTest, SoftwareVersionsSayWhyThePackageListCouldNotBeRefreshed) {
    const struct {
        std::string printed, refreshError;
    } cases[] = {
        {"W: Failed to fetch http://repo.studio.lan/./InRelease  Network is unreachable\n",
         "W: Failed to fetch http://repo.studio.lan/./InRelease  Network is unreachable"},
        // Not UTF-8: replaced rather than costing the answer.
        {"E: Could not open \xff\n", "E: Could not open \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // Makes the refresh fail with exit code 100. The versions come from other commands, so the
        // answer still lists them and only gains refreshError.
        _runner->script("apt-get", {{100, c.printed, {}}, {}});
        const Answer answer = getSlow("/getsoftwareversions");
        EXPECT_EQ(answer.status, 200);
        // The refresh's text loses its final line feed, and the single byte ff becomes the three
        // bytes of U+FFFD, the replacement character.
        EXPECT_EQ(answer.body, "{\n\"installed\": \"1.2.0\",\n\"refreshError\": \"" + c.refreshError +
                                   "\",\n\"versions\": [\n\"1.2.3\",\n\"1.3.0~rc.1\"\n]\n}");
    }
}

TEST_F(FrontendUpdateTest, InstallRouteTakesItsPathLiterallyAndTheVersionFromItsParameter) {
    const std::string form = "application/x-www-form-urlencoded";
    // The route contains :ver as plain text, so a version written in its place finds no route and
    // gives 404. The version is read from the query or the form body after decoding: %7E becomes
    // ~, and %3B+ becomes a semicolon and a blank, which the updater refuses.
    struct Case {
        std::string path, body, contentType;
        int status;
        std::vector<std::string> installs;
    } cases[] = {
        {"/install/version/1.2.3/", "", form, 404, {}},
        {"/install/version/:ver/?ver=1.2.3", "", form, 200, {"kestrovanix-norvo=1.2.3"}},
        {"/install/version/:ver/", "ver=1.3.0%7Erc.1", form, 200, {"kestrovanix-norvo=1.3.0~rc.1"}},
        // Without a version, or with one that is not, the updater refuses and runs nothing.
        {"/install/version/:ver/", "", form, 400, {}},
        {"/install/version/:ver/", "ver=1.2.3%3B+reboot", form, 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        // Earlier rounds stay in the record, so only the packages added after this point are
        // compared.
        const std::size_t before = installs().size();
        const Answer answer = post(c.path, c.body, c.contentType);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer.body, "");
        }
        if (c.status == 400) {
            EXPECT_EQ(answer.body, "Version is not valid");
            EXPECT_EQ(answer.contentType, "text/plain");
        }
        const std::vector<std::string> all = installs();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.installs);
    }
    // One for each of the two installations that ran; the unknown path and the two refusals
    // schedule none.
    EXPECT_EQ(restartsScheduled(), 2u);
}

TEST_F(FrontendUpdateTest, UpdateToTakesTheVersionFromItsJsonBody) {
    // An object without a version string counts as not defined, and so does null: 400. An array, a
    // number or text that is not JSON makes the route throw instead, which gives 500 with an empty
    // body.
    struct Case {
        std::string body;
        int status;
        const char* answer;
    } cases[] = {
        {R"({"version": 5})", 400, "Version is not defined"},
        {"null", 400, "Version is not defined"},
        {"{}", 400, "Version is not defined"},
        {"[\"1.2.3\"]", 500, ""},
        {"42", 500, ""},
        {"not json", 500, ""},
        {R"({"version": "1.2.3; reboot"})", 400, "Version is not valid"},
        {R"({"version": "1.2.3"})", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = post("/updateto", c.body);
        EXPECT_EQ(answer.status, c.status);
        // Logged for refused and unparsable bodies too, so the log shows what a failed request
        // contained.
        EXPECT_EQ(logged(spdlog::level::warn, "request body: " + c.body), 1u);
        EXPECT_EQ(answer.body, c.answer);
        if (c.status == 400) {
            EXPECT_EQ(answer.contentType, "text/plain");
        }
        if (c.status == 500) {
            EXPECT_NE(answer.exceptionWhat, "");
        }
    }
    // From the first three bodies: a version that is a number, null, and an empty object.
    EXPECT_EQ(logged(spdlog::level::warn, "FrontendServer::run: POST request updateto: not string"), 3u);
    EXPECT_EQ(installs(), std::vector<std::string>{"kestrovanix-norvo=1.2.3"});
}

TEST_F(FrontendUpdateTest, AFailedInstallationAnswersTheEndOfItsOutputAndStillRestarts) {
    // Longer than the answer carries: the end is what says why, from the start of a line.
    const std::string reason = "E: Version '0.9.2' for 'kestrovanix-norvo' was not found\n";
    // The answer carries at most the last 4096 bytes. Here that cut falls among the dots, so the
    // answer moves on to the next line's start and holds the reason alone.
    const std::string output = std::string(5000, '.') + "\n" + reason;
    _runner->script("apt-get", {{100, output, {}}, {}});
    for (const auto& [path, body] :
         {std::pair{"/install/version/:ver/?ver=0.9.2", ""}, std::pair{"/updateto", R"({"version": "0.9.2"})"}}) {
        SCOPED_TRACE(path);
        const std::size_t restarts = restartsScheduled();
        const Answer answer = post(path, body);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.contentType, "text/plain");
        EXPECT_EQ(answer.body, reason);
        // The failure changes the answer but not the restart: one more is scheduled for each
        // attempt.
        EXPECT_EQ(restartsScheduled(), restarts + 1);
    }
}

TEST_F(FrontendUpdateTest, AFailedInstallationsTextStartsAtALineWhereItCan) {
    const std::string line = "E: Unable to locate package\n";
    const std::string unbroken(5000, '.');
    // In the second case 905 + 4095 = 5000 bytes are printed, so the last 4096 begin at the line
    // feed after the dots, and the 4095 after it are given whole. Without a line feed there is no
    // better start, and the third case gives the 4096 bytes as cut.
    const struct {
        const char* name;
        std::string output;
        std::string answer;
    } cases[] = {
        {"shorter than the answer carries", "W: slow mirror\n" + line, "W: slow mirror\n" + line},
        {"the carried end begins a line", std::string(904, '.') + "\n" + std::string(4095 - line.size(), '-') + line,
         std::string(4095 - line.size(), '-') + line},
        {"no line begins in the carried end", unbroken, unbroken.substr(5000 - 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _runner->script("apt-get", {{100, c.output, {}}, {}});
        const Answer answer = post("/updateto", R"({"version": "0.9.2"})");
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST_F(FrontendUpdateTest, ASecondInstallationWhileOneRunsIsBusy) {
    Gate gate;
    // Holds the installation inside its command, while other commands, such as those that list the
    // versions, go through.
    _runner->onCommand([&](const RecordedCommand& command) {
        if (isInstall(command)) gate.pass();
    });
    auto first = std::async(std::launch::async, [&] { return post("/install/version/:ver/?ver=1.2.3", ""); });
    // Declared after the request, so that a failed check lets it finish before it is waited for.
    struct OpenOnExit {
        Gate& gate;
        // Locals are destroyed in reverse order: this opens the gate first, then the future's
        // destructor waits for the request.
        ~OpenOnExit() { gate.open(); }
    } openOnExit{gate};
    // Sent any earlier, the requests below could arrive first and be the ones that install.
    ASSERT_TRUE(gate.awaitHeld());

    for (const auto& [path, body] :
         {std::pair{"/install/version/:ver/?ver=1.3.0", ""}, std::pair{"/updateto", R"({"version": "1.3.0"})"}}) {
        const Answer busy = post(path, body);
        EXPECT_EQ(busy.status, 423) << path;
        EXPECT_EQ(busy.body, "Installation already in progress");
        EXPECT_EQ(busy.contentType, "text/plain");
    }
    const Answer versions = getSlow("/getsoftwareversions");
    // While an installation runs, the installed version is left empty, although the scripted
    // command would still give 1.2.0.
    EXPECT_EQ(versions.body, "{\n\"installed\": \"\",\n\"versions\": [\n\"1.2.3\",\n\"1.3.0~rc.1\"\n]\n}");

    gate.open();
    EXPECT_EQ(first.get().status, 200);
    // The two busy requests for 1.3.0 never reached apt-get; they were refused, not queued.
    EXPECT_EQ(installs(), std::vector<std::string>{"kestrovanix-norvo=1.2.3"});
    EXPECT_NE(getSlow("/getsoftwareversions").body.find("\"installed\": \"1.2.0\""), std::string::npos);
}

}  // namespace
}  // namespace KxTest
