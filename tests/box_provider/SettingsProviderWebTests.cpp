// The web path: what it refuses and in which order, what it writes, and a write that fails.

#include "ProviderFixture.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

namespace {

using KxTest::ProviderTest;
using spdlog::level::err;
using spdlog::level::info;

// The tests compare the file byte for byte with _sampleText, so startOnSample() and
// expectUnchanged() must go on using that same string.
class WebUpdateTest : public ProviderTest {
protected:
    // Starts on a file holding the sample settings.
    SettingsProvider& startOnSample() {
        // The file has to be there before start(): a provider started without one holds the
        // default Settings().
        KxTest::writeFile(settingsFile(), _sampleText);
        return start();
    }
    // Nothing was taken: the held settings, the file and the application saw no change.
    void expectUnchanged() {
        EXPECT_EQ(_provider->getSettings(), KxTest::sampleSettings());
        EXPECT_EQ(KxTest::readFile(settingsFile()), _sampleText);
        EXPECT_TRUE(_app->restartCalls().empty());
        // Loading the file at the start does not count as an update, so the generation is still 0.
        // This makes the helper usable only before the first accepted update.
        EXPECT_EQ(_provider->getSettingsGeneration(), 0u);
    }
    // Counts over the whole log of the test. The message ends with the exception's own text, so
    // only its fixed beginning is compared: rfind with position 0 can match nowhere but at the
    // start of the line.
    std::size_t failedWrites() const {
        std::size_t found = 0;
        for (const KxTest::LogLine& line : _log->lines()) {
            if (line.level == err &&
                line.text.rfind("SettingsProvider::updateSettingsFile: update settings failed with exception: ", 0) ==
                    0) {
                ++found;
            }
        }
        return found;
    }

    // Indent 4 is also what an accepted update writes.
    const std::string _sampleText = Settings::toJsonString(KxTest::sampleSettings(), 4);
};

// The first check that fails decides the message: parsing, then environmentCode, then
// placementCode, then the comparison with the held settings. The second case has both codes empty
// and must name environmentCode alone.
TEST_F(WebUpdateTest, RefusesInTheOrderOfItsChecks) {
    SettingsProvider& provider = startOnSample();
    const std::string sampleCompact = Settings::toJsonString(KxTest::sampleSettings(), -1);
    // The same members, last key first, re-indented by hand.
    const nlohmann::json sample = nlohmann::json::parse(sampleCompact);
    // nlohmann::json keeps object keys sorted, so walking backwards gives the opposite order. A
    // size above 1 means that a member already follows the brace, so a comma is due. Only the
    // outer members are reversed; nested ones keep their order.
    std::string sampleReordered = "{";
    for (auto member = sample.crbegin(); member != sample.crend(); ++member) {
        if (sampleReordered.size() > 1) sampleReordered += ",";
        sampleReordered += "\n\t\"" + member.key() + "\" :  " + member.value().dump(1);
    }
    sampleReordered += "\n}";
    struct Case {
        std::string text;
        spdlog::level::level_enum level;
        const char* message;
    };
    // A code that is left out takes its default, which is not empty. That is why the texts with
    // only a blank placementCode get past the environmentCode check.
    const Case cases[] = {
        {"{\"trackerSettings\": ", err, "SettingsProvider::updateSettingsFile: parse settings failed"},
        {R"({"trackerSettings": {"environmentCode": "", "placementCode": ""}})", err,
         "SettingsProvider::updateSettingsFile: environmentCode cannot be empty"},
        {R"({"trackerSettings": {"placementCode": ""}})", err,
         "SettingsProvider::updateSettingsFile: placementCode cannot be empty"},
        {R"({"trackerSettings": {"environmentCode": " \t\r\n", "placementCode": " "}})", err,
         "SettingsProvider::updateSettingsFile: environmentCode cannot be empty"},
        {R"({"trackerSettings": {"placementCode": "\n \t\r"}})", err,
         "SettingsProvider::updateSettingsFile: placementCode cannot be empty"},
        {_sampleText, info, "SettingsProvider::updateSettingsFile(): no changes in new settings file"},
        {sampleCompact, info, "SettingsProvider::updateSettingsFile(): no changes in new settings file"},
        {sampleReordered, info, "SettingsProvider::updateSettingsFile(): no changes in new settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Several cases share a message, so each one is measured against the count just before it.
        const std::size_t before = logged(c.level, c.message);
        EXPECT_FALSE(provider.updateSettingsFile(c.text));
        EXPECT_EQ(logged(c.level, c.message), before + 1);
        expectUnchanged();
    }
    // The two come from the third and fifth cases. Those with both codes blank must not have
    // logged this message as well.
    EXPECT_EQ(logged(err, "SettingsProvider::updateSettingsFile: placementCode cannot be empty"), 2u);
}

TEST_F(WebUpdateTest, AcceptsTheDefaultsWritesThemWithIndentFourAndAppliesOnce) {
    SettingsProvider& provider = startOnSample();
    // Members left out fall back to their defaults and do not keep the held values, so an empty
    // object replaces the sample settings completely.
    EXPECT_TRUE(provider.updateSettingsFile(std::string("{}")));
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_EQ(KxTest::readFile(settingsFile()), Settings::toJsonString(Settings(), 4));
    EXPECT_FALSE(std::filesystem::exists(settingsFile().string() + ".tmp"));
    // Applied once with what was held before; the stand-in's getSettings from inside the call
    // proves that no provider lock is held there.
    EXPECT_EQ(_app->restartCalls(), (std::vector<std::optional<Settings>>{KxTest::sampleSettings()}));
    // The new settings are already held when the application is called: it is handed the sample as
    // the previous ones and reads the defaults back.
    EXPECT_EQ(_app->settingsSeenOnRestart(), (std::vector<std::optional<Settings>>{Settings()}));
    EXPECT_EQ(provider.getSettingsGeneration(), 1u);
}

TEST_F(WebUpdateTest, TheFirstUpdateCreatesTheFile) {
    // No file is written first, so the update itself has to create it.
    SettingsProvider& provider = start();
    Settings wanted = KxTest::sampleSettings(5000);
    // Blanks around a code's text are kept.
    wanted.trackerSettings.environmentCode = " A1 ";
    // Blanks matter only when a code has nothing else: a lone space is refused in the test above,
    // while this one is accepted and comes back unchanged.
    wanted.trackerSettings.placementCode = "\tB2\r\n";
    EXPECT_TRUE(provider.updateSettingsFile(Settings::toJsonString(wanted, -1)));
    EXPECT_EQ(provider.getSettings(), wanted);
    EXPECT_EQ(KxTest::readFile(settingsFile()), Settings::toJsonString(wanted, 4));
}

TEST_F(WebUpdateTest, AMissingFolderFailsAndKeepsTheHeldSettings) {
    SettingsProvider& provider = start();
    // Removed only after the start, so that it is the update's write that fails. The held settings
    // are the defaults, as there was no file to load.
    std::filesystem::remove_all(_folder);
    EXPECT_FALSE(provider.updateSettingsFile(Settings::toJsonString(KxTest::sampleSettings(), 4)));
    EXPECT_EQ(failedWrites(), 1u);
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_TRUE(_app->restartCalls().empty());
    EXPECT_FALSE(std::filesystem::exists(_folder));
}

// A file size limit makes the write fail half way: the old file must stay whole.
TEST_F(WebUpdateTest, AWriteThatFailsHalfWayLeavesTheOldFile) {
    SettingsProvider& provider = startOnSample();
    Settings large = KxTest::sampleSettings();
    // 64 KiB for this one code puts the text far beyond the 4096 bytes allowed below.
    large.trackerSettings.environmentCode = std::string(64 * 1024, 'E');
    const std::string text = Settings::toJsonString(large, -1);

    // The size limit and the signal setting belong to a process, so a child takes them and the
    // test process keeps its own. The child works on a copy of the provider, the log and the
    // application; only the file on disk is common to both.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an
        // error that the provider can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // A failed EXPECT in the child would not count in the parent, so all checks on the child's
        // copies go into one exit status. _exit then leaves without running destructors, so the
        // child does not tear down the fixture the parent still uses.
        const bool refused = !provider.updateSettingsFile(text) && failedWrites() == 1 &&
                             provider.getSettings() == KxTest::sampleSettings() && _app->restartCalls().empty() &&
                             provider.getSettingsGeneration() == 0;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the update under the size limit was not refused as it should be";
    EXPECT_EQ(KxTest::readFile(settingsFile()), _sampleText);
    EXPECT_FALSE(std::filesystem::exists(settingsFile().string() + ".tmp"));
}

TEST_F(WebUpdateTest, ConcurrentUpdatesAreOrderedWhileReadersRead) {
    SettingsProvider& provider = startOnSample();
    std::atomic<bool> done{false};
    // Reads from before the first update until both are done, so settings must be held at every
    // moment, also while they are being replaced.
    std::thread reader([&] {
        while (!done) EXPECT_TRUE(provider.getSettings().has_value());
    });
    const Settings first = KxTest::sampleSettings(1);
    const Settings second = KxTest::sampleSettings(2);
    // Both updates must be accepted: ports 1 and 2 differ, so the later one is still a change.
    std::thread a([&] { EXPECT_TRUE(provider.updateSettingsFile(Settings::toJsonString(first, 4))); });
    std::thread b([&] { EXPECT_TRUE(provider.updateSettingsFile(Settings::toJsonString(second, 4))); });
    a.join();
    b.join();
    done = true;
    reader.join();

    // Whichever came second saw the first one's settings as its previous ones.
    const Settings last = *provider.getSettings();
    ASSERT_TRUE(last == first || last == second);
    // If port 2 is held at the end, port 1 came earlier, and the previous settings must be the
    // sample and port 1. Updates that overlapped could both report the sample, and the check for
    // the earlier one would fail.
    const Settings earlier = last == first ? second : first;
    std::vector<std::optional<Settings>> previous = _app->restartCalls();
    ASSERT_EQ(previous.size(), 2u);
    // Either position is accepted, as the order in which the two calls were noted is not part of
    // the check.
    EXPECT_TRUE(previous[0] == KxTest::sampleSettings() || previous[1] == KxTest::sampleSettings());
    EXPECT_TRUE(previous[0] == earlier || previous[1] == earlier);
    EXPECT_EQ(KxTest::readFile(settingsFile()), Settings::toJsonString(last, 4));
    EXPECT_EQ(provider.getSettingsGeneration(), 2u);
}

}  // namespace
