/*
 * Checks what the library prints and how its loggers relate to those of the test process. Standard
 * output is captured around a call, and the text is matched against the library's line pattern.
 * The library's log level outlasts a single library object, so the silent state after loading is
 * recorded in a global environment before the first test, and the fixture sets the level back to
 * Off after each test. Creating a network from an empty filter serves as a dependable source of
 * one error line.
 */
#include "DeviceNetworkLibrary.h"
#include "StdoutCapture.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <regex>

using namespace DeviceNetworkTest;

namespace {

// One line in the library pattern "[%H:%M:%S.%e][%t][%l] %v".
std::string libraryLine(const std::string& level, const std::string& text) {
    // The text goes into the regular expression as it is, so callers escape characters such as
    // parentheses.
    return R"(\[\d\d:\d\d:\d\d\.\d{3}\]\[\d+\]\[)" + level + R"(\] )" + text + "\n";
}

void expectLines(const std::string& output, const std::string& pattern) {
    // regex_match must cover the whole output, so an extra or missing line fails as surely as a
    // wrong one.
    EXPECT_TRUE(std::regex_match(output, std::regex(pattern))) << "output: [" << output << "]";
}

// The refused creation makes the library log an error, and callResult absorbs the exception
// because just the log line matters here.
void emptyFilterNetwork(const ILibrary& library) {
    IDeviceFilter filter;
    library.createFilter(filter);
    INetwork network;
    callResult([&] { library.createNetwork(filter, network); });
}

// What the library printed from the moment it was loaded until a level was set, observed
// before any test runs.
struct FirstLoad {
    std::string output;
    spdlog::level::level_enum level = spdlog::level::trace;
};
FirstLoad firstLoad;

class FirstLoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        StdoutCapture capture;
        ILibrary library = loadLibrary();
        emptyFilterNetwork(library);
        auto logger = logFactory().getLog("Kdn");
        // Critical is the highest severity, so if even this prints nothing, the level really is
        // off.
        logger->critical("probe");
        firstLoad.level = logger->level();
        firstLoad.output = capture.finish();
    }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] auto* const firstLoadEnvironment = ::testing::AddGlobalTestEnvironment(new FirstLoadEnvironment);

TEST(LoggingTest, NothingIsLoggedBeforeALevelIsSet) {
    EXPECT_EQ(firstLoad.output, "");
    EXPECT_EQ(firstLoad.level, spdlog::level::off);
}

class LogLevelTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Setting Off is itself announced under the level still in force, so the capture keeps
        // that line out of the test output.
        StdoutCapture quiet;
        library.setLogLevel(LogLevel::Off);
    }
    // What the library printed during call.
    std::string printed(const std::function<void()>& call) {
        StdoutCapture capture;
        call();
        return capture.finish();
    }
    ILibrary library = loadLibrary();
};

// The announcement is logged before the new level applies. Going from Off to Info therefore prints
// nothing, while going from Trace to Off still prints its line.
TEST_F(LogLevelTest, ChangeIsPrintedUnderTheOldLevel) {
    auto kdn = logFactory().getLog("Kdn");
    EXPECT_EQ(printed([&] { library.setLogLevel(LogLevel::Info); }), "");
    EXPECT_EQ(kdn->level(), spdlog::level::info);
    expectLines(printed([&] { emptyFilterNetwork(library); }),
                libraryLine("error", R"(Empty description passed to createNetwork\(\))"));

    expectLines(printed([&] { library.setLogLevel(LogLevel::Trace); }),
                libraryLine("info", "Kdn change log level to Trace"));
    EXPECT_EQ(kdn->level(), spdlog::level::trace);

    // A value past Off is announced with an empty name and changes nothing.
    expectLines(printed([&] { library.setLogLevel(static_cast<LogLevel>(7)); }),
                libraryLine("info", "Kdn change log level to "));
    EXPECT_EQ(kdn->level(), spdlog::level::trace);

    expectLines(printed([&] { library.setLogLevel(LogLevel::Off); }), libraryLine("info", "Kdn change log level to Off"));
    EXPECT_EQ(printed([&] { emptyFilterNetwork(library); }), "");
}

// Library and process each have their own spdlog registry, so one name can stand for two loggers.
// Changes are made on both sides to show that neither reaches the other.
TEST_F(LogLevelTest, LibraryAndProcessLoggersDoNotShareLevelsOrPattern) {
    auto other = spdlog::create<spdlog::sinks::null_sink_mt>("other");
    other->set_level(spdlog::level::warn);
    const auto processDefault = spdlog::default_logger()->level();

    printed([&] { library.setLogLevel(LogLevel::Trace); });
    EXPECT_EQ(other->level(), spdlog::level::warn);
    EXPECT_EQ(spdlog::default_logger()->level(), processDefault);
    EXPECT_EQ(spdlog::get("Kdn"), nullptr);

    // These calls change the process registry only; the library must stay at Trace and keep its
    // full line pattern.
    spdlog::set_level(spdlog::level::off);
    spdlog::set_pattern("%v");
    EXPECT_EQ(logFactory().getLog("Kdn")->level(), spdlog::level::trace);
    EXPECT_EQ(logFactory().getLog("other"), logFactory().getLog("other"));
    EXPECT_NE(logFactory().getLog("other"), other);
    expectLines(printed([&] { emptyFilterNetwork(library); }),
                libraryLine("error", R"(Empty description passed to createNetwork\(\))"));

    // Restores the process-wide spdlog state for later tests; "%+" is spdlog's default pattern.
    spdlog::drop("other");
    spdlog::set_pattern("%+");
    spdlog::set_level(processDefault);
}

TEST_F(LogLevelTest, FactoryHandsOutLoggersOfTheLibraryRegistry) {
    const LogFactory& factory = logFactory();
    auto kdn = factory.getLog("Kdn");
    ASSERT_TRUE(kdn);
    EXPECT_EQ(kdn->name(), "Kdn");
    EXPECT_EQ(factory.getLog("Kdn"), kdn);

    // A new logger takes the library pattern and level, and follows later level changes.
    printed([&] { library.setLogLevel(LogLevel::Warning); });
    auto made = factory.getLog("factory-made");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->level(), spdlog::level::warn);
    EXPECT_EQ(factory.getLog("factory-made"), made);
    printed([&] { library.setLogLevel(LogLevel::Info); });
    EXPECT_EQ(made->level(), spdlog::level::info);
    expectLines(printed([&] { made->info("made {}", 1); }), libraryLine("info", "made 1"));

    // Without a constructor an unknown name gives null, while loggers that already exist are still
    // found.
    factory.setLogConstructor(nullptr);
    EXPECT_EQ(factory.getLog("unknown"), nullptr);
    EXPECT_EQ(factory.getLog("Kdn"), kdn);

    // Static because a lambda passed as a plain function pointer cannot capture a local variable.
    static std::string askedFor;
    factory.setLogConstructor([](const std::string& name) {
        askedFor = name;
        return std::shared_ptr<spdlog::logger>();
    });
    factory.getLog("custom");
    EXPECT_EQ(askedFor, "custom");
    // The constructor belongs to the library and not to this test, so the default is put back for
    // later getLog calls.
    factory.setLogConstructor(factory.defaultLogConstructor);
}

}  // namespace
