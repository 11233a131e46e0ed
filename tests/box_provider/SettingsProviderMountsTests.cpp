// Newly mounted sticks: which are looked at, what is imported, and the patterns the LED is given.

#include "FakeGpio.h"
#include "ProviderFixture.h"
#include "led/LedController.h"
#include "led/LedSequenceStorage.h"
#include "status/AppStatus.h"

namespace {

using KxTest::ProviderTest;
using spdlog::level::info;
using spdlog::level::warn;
using Mounts = std::vector<MountsWatcher::MountDescription>;

// Runs the provider's handling of new mounts against a fake GPIO chip, an LED controller and stick
// folders made in the test's own directory. The fixture builds the chip, the controller and the
// status in that order and takes them down in reverse, after the application that points to them.
// A test calls startWithBoard(), makes its sticks, passes their escaped paths to
// onNewMountsAdded() and then checks the settings, the log, the restarts and the LED queue. It
// plays that queue itself through step().
class MountsTest : public ProviderTest {
protected:
    MountsTest() {
        // The fake is reached through a reference and may hold state from an earlier test, so it
        // is cleared and given its chip before the controller is built.
        _gpio.reset();
        _gpio.addChip(4, 32);
        _led.emplace(LedThreads::None);
        testing::internal::CaptureStdout();  // the board prints the box's address and name
        // An empty interface list stands in for the host's own, so the result does not depend on
        // the machine.
        _status.emplace(*_led, [] { return std::vector<Utils::InterfaceAddress>{}; });
        testing::internal::GetCapturedStdout();
    }
    // The application lives in the base class and would outlive this class's members, although it
    // holds pointers to the LED controller and the status. It is therefore reset first, then the
    // status, which was given the controller, then the controller, and the fake chip last.
    ~MountsTest() override {
        _app.reset();
        _status.reset();
        _led.reset();
        _gpio.reset();
    }

    SettingsProvider& startWithBoard() {
        // Created before the application, which takes a raw pointer to it.
        _provider = std::make_unique<SettingsProvider>(KxTest::recordingLogger(_log));
        _app.emplace(KxTest::TestApplication::Parts{.logger = KxTest::recordingLogger(_log),
                                                    .settingsProvider = _provider.get(),
                                                    .ledController = &*_led,
                                                    .appStatus = &*_status});
        return *_provider;
    }

    // A stick's folder; its name as the mount table writes it.
    std::string makeStick(const std::string& name, const std::optional<std::string>& settingsText) {
        const std::filesystem::path folder = _root / name;
        std::filesystem::create_directories(folder);
        if (settingsText) KxTest::writeFile(folder / "settings.json", *settingsText);
        std::string escaped;
        // The folder on disk has a real blank; only the returned name is escaped, so "my stick"
        // comes back as "my\040stick". No other character is escaped, so stick names here should
        // hold no tab, newline or backslash.
        for (const char c : folder.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        return escaped;
    }

    // The first colour of every queued message, in playing order, taken off the queue.
    std::vector<LedColor> playedMessages() {
        // A step of no time begins the next message and gives its first colour; a step of one hour
        // then outlasts the rest, so the next round meets the next message. Patterns that share a
        // first colour cannot be told apart this way.
        std::vector<LedColor> played;
        while (_led->getMessageState()->hasData()) {
            played.push_back(_led->step(std::chrono::milliseconds(0)));
            _led->step(std::chrono::hours(1));  // plays the rest of it
        }
        return played;
    }

    KxTest::FakeGpio& _gpio = KxTest::FakeGpio::install();
    std::optional<LedController> _led;
    std::optional<AppStatus> _status;
};

// The sequence must have at least one frame, as front() on an empty one is undefined.
LedColor firstColor(const LedSequence& sequence) {
    return sequence.frames.front().color;
}

TEST_F(MountsTest, ImportsFromAMountPointWithABlankAndQueuesNoPatternOfItsOwn) {
    SettingsProvider& provider = startWithBoard();
    const std::string bytes = R"({"loggerSettings": {"consoleLevel": 42}})";
    const std::string raw = makeStick("my stick", bytes);
    // Without an escape in the name the test would pass and prove nothing about decoding it.
    ASSERT_NE(raw.find("\\040"), std::string::npos);
    provider.onNewMountsAdded(Mounts{{"/dev/sdb1", raw}});
    EXPECT_EQ(provider.getSettings()->loggerSettings.consoleLevel, 6);
    // The file keeps the 42 as written, while the settings held above have it clamped to 6.
    EXPECT_EQ(KxTest::readFile(settingsFile()), bytes);
    EXPECT_EQ(logged(info, "Application::onNewMountsAdded: new settings file accepted"), 1u);
    EXPECT_EQ(_app->restartCalls().size(), 1u);
    // The accepted pattern is the application's to queue.
    EXPECT_TRUE(playedMessages().empty());
}

TEST_F(MountsTest, EachStickPlaysItsPatternInOrderAndOtherDevicesAreIgnored) {
    SettingsProvider& provider = startWithBoard();
    const std::string card = makeStick("card", R"({"loggerSettings": {"consoleLevel": 0}})");
    const std::string empty = makeStick("empty", std::nullopt);
    // Equal to the defaults already held, so it brings no change and counts as declined.
    const std::string same = makeStick("same", Settings::toJsonString(Settings(), 4));
    const std::string linked = makeStick("linked", std::nullopt);
    std::filesystem::create_symlink(settingsFile(), _root / "linked" / "settings.json");
    // Taken after the start and the making of the sticks, so the loop below looks at the handler's
    // own lines.
    const std::size_t linesBefore = _log->lines().size();

    provider.onNewMountsAdded(
        Mounts{{"/dev/mmcblk0p1", card}, {"/dev/sdc1", empty}, {"/dev/sdd1", same}, {"/dev/sde1", linked}});

    // Four mounts give three patterns: none for the mmcblk card, "not found" for the empty stick,
    // then "declined" for the unchanged settings and for the link.
    EXPECT_EQ(playedMessages(), (std::vector<LedColor>{firstColor(LedSequenceStorage::newSettingsNotFound),
                                                       firstColor(LedSequenceStorage::newSettingsDeclined),
                                                       firstColor(LedSequenceStorage::newSettingsDeclined)}));
    EXPECT_EQ(logged(info, "Application::onNewMountsAdded: new settings not found at path " + empty + "/settings.json"),
              1u);
    EXPECT_EQ(logged(warn, "Application::onNewMountsAdded: new settings file declined"), 2u);
    EXPECT_EQ(
        logged(warn, "SettingsProvider::updateSettingsFile(): declined " + linked + "/settings.json: a symbolic link"),
        1u);
    // The card is not looked at: nothing about it in the log, its settings not taken.
    for (std::size_t i = linesBefore; i < _log->lines().size(); ++i) {
        EXPECT_EQ(_log->lines()[i].text.find(card), std::string::npos) << _log->lines()[i].text;
    }
    // Taking the card would show here as console level 0 instead of the default 3.
    EXPECT_EQ(provider.getSettings(), Settings());
    EXPECT_TRUE(_app->restartCalls().empty());
}

}  // namespace
