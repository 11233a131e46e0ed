/*
 * Runs the encoder manager's finder thread against a scripted bench in place of USB devices and
 * checks which encoder serves focus, zoom and iris. Settings name an encoder per role; the finder
 * enumerates, creates and starts what is named, and readers poll the role values from the test
 * thread. Since the finder works on its own, tests wait with eventually() for a state to appear,
 * and let a few passes go by before claiming that nothing changed. Encoders that block in start or
 * in their destructor hold the finder at a known point, which shows whether readers and settings
 * updates get through meanwhile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "../box_provider/ProviderFixture.h"
#include "FakeLensEncoders.h"
#include "RecordingLogger.h"
#include "encoders/CanonRfPzaEncoder.h"
#include "encoders/EncoderManager.h"
#include "encoders/LoledIndiemark.h"
#include "encoders/LoledProMarkEncoder.h"
#include "kestrovanix/testsupport/AllocationCounter.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace Kestrovanix::LensEncoderWrapper::Testing {
namespace {

using namespace std::chrono_literals;
using KxTest::eventually;

// Settings refer to a device by this identifier, so the text must match the model and serial
// number given to bench.plug(), or the role never binds.
const std::string canon = "Canon RF PZA (S/N: C1)";
const std::string promark = "Loled Promark (S/N: P1)";

Settings rolesOf(const std::string& focus, const std::string& zoom, const std::string& iris) {
    Settings settings;
    settings.encoderSettings.focusEncoder = focus;
    settings.encoderSettings.zoomEncoder = zoom;
    settings.encoderSettings.irisEncoder = iris;
    return settings;
}

// An empty optional means that the role has no value to give. The defaulted comparison lets a test
// check the three roles in one read.
struct Roles {
    std::optional<int> focus, zoom, iris;
    bool operator==(const Roles&) const = default;
};

// The manager reads its settings from a provider on a temporary settings file.
class EncoderManagerTest : public KxTest::ProviderTest {
protected:
    // The finder thread calls the bench and writes to the log, so the manager has to be gone
    // before either of them is destroyed.
    ~EncoderManagerTest() override { manager.reset(); }

    // A manager over the bench, run with the given settings in the provider, or without settings.
    void run(std::optional<Settings> settings) {
        // The file is written before start(), so the provider comes up with the settings already
        // in place.
        if (settings) KxTest::writeFile(settingsFile(), Settings::toJsonString(*settings, 4));
        start();
        EncoderManager::Seams seams;
        // The seams replace device enumeration, encoder creation and the HID library. They capture
        // the fixture, which must therefore outlive the manager. Returning 0 from init and exit is
        // hidapi's sign of success.
        seams.enumerate = [this] { return bench.enumerate(); };
        seams.create = [this](const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger>) {
            return bench.create(info);
        };
        seams.hid.init = [this] {
            bench.log.add("hid_init");
            return 0;
        };
        seams.hid.exit = [this] {
            bench.log.add("hid_exit");
            return 0;
        };
        // A short period lets many passes fit into a test, so waiting for three of them costs
        // little.
        seams.passPeriod = 5ms;
        manager = std::make_unique<EncoderManager>(log.logger(), seams);
        manager->run();
        // Without settings the update is delivered by hand, after run(), so the manager is told
        // explicitly that there are none.
        if (!settings) manager->onSettingsUpdated(std::nullopt);
    }

    Roles roles() {
        Roles values;
        manager->getEncodersStates(values.focus, values.zoom, values.iris);
        return values;
    }
    // A few whole passes of the finder.
    void letPassesRun() {
        // The count may be taken in the middle of a pass, so waiting for one more would not prove
        // that a whole pass ran; three do. A failed ASSERT here leaves just this helper, not the
        // calling test.
        const int start = bench.passes();
        ASSERT_TRUE(eventually([&] { return bench.passes() >= start + 3; }));
    }
    std::size_t lines(const std::string& text) const { return log.count(text); }

    EncoderBench bench;
    RecordingLogger log;
    std::unique_ptr<EncoderManager> manager;
};

TEST_F(EncoderManagerTest, FocusAndZoomShareOneMultiValueEncoder) {
    // The script is filled in before run(), while no finder thread can read it yet. Iris has a
    // value here but no role, so it must stay empty in the result.
    const auto script = bench.plug("Canon RF PZA", "C1");
    script->multipleValues = true;
    script->focus = 10;
    script->zoom = 20;
    script->iris = 30;
    run(rolesOf(canon, canon, ""));
    ASSERT_TRUE(eventually([&] { return roles() == Roles{10, 20, std::nullopt}; }));
    letPassesRun();
    EXPECT_EQ(bench.created(canon), 1);
    EXPECT_EQ(bench.log.count("start " + canon), 1);
    EXPECT_EQ(lines("EncoderManager: focus encoder connected: " + canon), 1u);
    // One encoder serves both roles and is announced once, under focus. The zoom line is absent
    // although zoom has its value.
    EXPECT_EQ(lines("EncoderManager: zoom encoder connected: " + canon), 0u);
    EXPECT_EQ(lines("EncoderManager::onSettingsUpdated: focus='" + canon + "' zoom='" + canon + "' iris=''"), 1u);
    EXPECT_EQ(log.count(spdlog::level::trace, "EncoderManager::run(): starting device finder thread"), 1u);
    EXPECT_THROW(manager->run(), std::logic_error);
}

TEST_F(EncoderManagerTest, OneRingEncoderGivesTheSameValueToBothRoles) {
    bench.plug("Loled Promark", "P1")->single = 5;
    run(rolesOf(promark, "", promark));
    // A single-value encoder has just one number, so focus and iris both read 5 from the same
    // instance.
    ASSERT_TRUE(eventually([&] { return roles() == Roles{5, std::nullopt, 5}; }));
    EXPECT_EQ(bench.created(promark), 1);
}

TEST_F(EncoderManagerTest, MissingDeviceBindsOncePluggedIn) {
    run(rolesOf(promark, "", ""));
    letPassesRun();
    EXPECT_EQ(roles(), Roles{});
    // Several passes have gone by without the device, and none added a line: an absent encoder is
    // not reported over and over.
    EXPECT_EQ(log.entries().size(), 2u);  // the settings and the thread start
    bench.plug("Loled Promark", "P1")->single = 8;
    ASSERT_TRUE(eventually([&] { return roles().focus == 8; }));
    // The entries are taken as soon as the role reads 8, so both new lines must be written by
    // then, "found" before "connected".
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].text, "EncoderManager: new device found: " + promark);
    EXPECT_EQ(entries[3].text, "EncoderManager: focus encoder connected: " + promark);
    EXPECT_EQ(manager->getEncodersIdentifiers(), std::vector<std::string>{promark});
}

TEST_F(EncoderManagerTest, FailingStartIsRetriedAndLoggedEveryPass) {
    bench.plug("Loled Promark", "P1")->startFails = true;
    run(rolesOf(promark, "", ""));
    // A failed start discards the encoder, and the next pass creates another. Three creations
    // guarantee two logged failures, because the third may not have reached its log line yet.
    ASSERT_TRUE(eventually([&] { return bench.created(promark) >= 3; }));
    EXPECT_GE(log.count(spdlog::level::err, "EncoderManager: failed to start focus encoder: " + promark), 2u);
    EXPECT_EQ(roles(), Roles{});
}

TEST_F(EncoderManagerTest, UnplugReleasesTheRoleOnceStoppedAndReplugBindsAgain) {
    const auto script = bench.plug("Loled Promark", "P1");
    script->single = 3;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return roles().focus == 3; }));

    bench.unplug("Loled Promark", "P1");
    // Leaving the device list is logged at once, but the role is given up later, when the encoder
    // itself has stopped. Until then it keeps its last value.
    ASSERT_TRUE(eventually([&] { return lines("EncoderManager: device disconnected: " + promark) == 1; }));
    letPassesRun();
    EXPECT_EQ(roles().focus, 3);  // still running
    script->running = false;
    ASSERT_TRUE(eventually([&] { return !roles().focus; }));
    EXPECT_TRUE(eventually([&] { return bench.log.count("thread ended " + promark) == 1; }));
    EXPECT_EQ(lines("EncoderManager: device disconnected: " + promark), 1u);
    EXPECT_TRUE(manager->getEncodersIdentifiers().empty());

    // Set back to running before the device returns; otherwise the second encoder would look
    // stopped from the start.
    script->running = true;
    bench.plug("Loled Promark", "P1");
    ASSERT_TRUE(eventually([&] { return roles().focus == 3; }));
    EXPECT_EQ(bench.created(promark), 2);
    EXPECT_EQ(lines("EncoderManager: new device found: " + promark), 2u);
}

TEST_F(EncoderManagerTest, EncoderThatStopsWhileAttachedStaysBound) {
    const auto script = bench.plug("Loled Promark", "P1");
    script->single = 4;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return roles().focus == 4; }));
    // Stopping alone does not free the role: the device is still listed, and release needs it both
    // gone and stopped. The value stays at 4 and no second encoder is made.
    script->running = false;
    letPassesRun();
    EXPECT_EQ(roles().focus, 4);
    EXPECT_EQ(bench.created(promark), 1);
    EXPECT_EQ(lines("EncoderManager: focus encoder connected: " + promark), 1u);
}

TEST_F(EncoderManagerTest, SettingsUpdateRecreatesEverything) {
    bench.plug("Loled Promark", "P1")->single = 6;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return roles().focus == 6; }));
    // The same settings again still count as an update: the old encoder ends, a second is created,
    // and even the device is reported as new.
    manager->onSettingsUpdated(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return bench.created(promark) == 2 && roles().focus == 6; }));
    EXPECT_EQ(lines("EncoderManager: new device found: " + promark), 2u);
    EXPECT_EQ(bench.log.count("thread ended " + promark), 1);
}

TEST_F(EncoderManagerTest, NoSettingsLeaveRolesUnboundButDevicesListed) {
    bench.plug("Loled Promark", "P1");
    bench.plug("Canon RF PZA", "C1");
    run(std::nullopt);
    EXPECT_EQ(lines("EncoderManager::onSettingsUpdated: settings are null"), 1u);
    // Listing devices does not depend on roles. Both identifiers appear, while the creation count
    // stays at zero because no role asks for either.
    ASSERT_TRUE(eventually([&] { return manager->getEncodersIdentifiers().size() == 2; }));
    letPassesRun();
    EXPECT_EQ(roles(), Roles{});
    EXPECT_EQ(bench.created(promark) + bench.created(canon), 0);
}

TEST_F(EncoderManagerTest, StatesDoNotWaitForAnEncoderBeingDestroyed) {
    const auto script = bench.plug("Loled Promark", "P1");
    script->single = 2;
    script->blockDestructor = true;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return roles().focus == 2; }));
    bench.unplug("Loled Promark", "P1");
    script->running = false;
    ASSERT_TRUE(eventually([&] { return bench.log.count("destroying " + promark) == 1; }));
    // The finder thread is inside the destructor now.
    auto states = std::async(std::launch::async, [&] { return roles(); });
    // EXPECT keeps the test going to releaseDestructors(). Returning early would block in the
    // future's destructor, which waits for a std::async task to finish.
    EXPECT_EQ(states.wait_for(KxTest::waitLimit), std::future_status::ready);
    auto update = std::async(std::launch::async, [&] { manager->getEncodersIdentifiers(); });
    EXPECT_EQ(update.wait_for(KxTest::waitLimit), std::future_status::ready);
    bench.releaseDestructors();
    // The role was already cleared when the read took place, although the encoder was still being
    // destroyed.
    EXPECT_EQ(states.get(), Roles{});
}

TEST_F(EncoderManagerTest, ReadersDoNotWaitForAnEncoderBeingStarted) {
    bench.plug("Loled Promark", "P1")->single = 7;
    run(rolesOf(promark, canon, ""));
    ASSERT_TRUE(eventually([&] { return roles().focus == 7; }));
    // The finder is already running, so the script is set through the callback. Setting it after
    // plug() returned could let a pass start the encoder unblocked.
    bench.plug("Canon RF PZA", "C1", [](EncoderScript& script) {
        script.single = 9;
        script.blockStart = true;
    });
    ASSERT_TRUE(eventually([&] { return bench.log.count("start " + canon) == 1; }));
    // The finder thread is inside the Canon's start now.
    auto states = std::async(std::launch::async, [&] { return roles(); });
    EXPECT_EQ(states.wait_for(KxTest::waitLimit), std::future_status::ready);
    auto identifiers = std::async(std::launch::async, [&] { return manager->getEncodersIdentifiers(); });
    EXPECT_EQ(identifiers.wait_for(KxTest::waitLimit), std::future_status::ready);
    bench.releaseStarts();
    // While the Canon is starting, focus keeps its 7 and zoom is still empty: a role is filled
    // after start has returned. Both devices are listed by then.
    EXPECT_EQ(states.get(), (Roles{7, std::nullopt, std::nullopt}));
    EXPECT_EQ(identifiers.get().size(), 2u);
    EXPECT_TRUE(eventually([&] { return roles() == Roles{7, 9, std::nullopt}; }));
}

TEST_F(EncoderManagerTest, AnEncoderStartedUnderEarlierSettingsIsNotBound) {
    const auto script = bench.plug("Loled Promark", "P1");
    script->single = 4;
    script->blockStart = true;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return bench.log.count("start " + promark) == 1; }));
    // The update has to return while the finder is still inside start(), so it cannot wait for the
    // start to end.
    auto update = std::async(std::launch::async, [&] { manager->onSettingsUpdated(rolesOf("", promark, "")); });
    EXPECT_EQ(update.wait_for(KxTest::waitLimit), std::future_status::ready);
    bench.releaseStarts();
    // The encoder started for focus goes; the next pass starts one for zoom.
    ASSERT_TRUE(eventually([&] { return roles() == Roles{std::nullopt, 4, std::nullopt}; }));
    // Two creations, one per settings: the first was started for focus and is dropped, the second
    // serves zoom.
    EXPECT_EQ(bench.created(promark), 2);
    EXPECT_TRUE(eventually([&] { return bench.log.count("thread ended " + promark) == 1; }));
}

TEST_F(EncoderManagerTest, ReadingTheRolesAllocatesNothing) {
    bench.plug("Loled Promark", "P1")->single = 3;
    const auto script = bench.plug("Canon RF PZA", "C1");
    script->multipleValues = true;
    script->zoom = 20;
    script->iris = 30;
    run(rolesOf(promark, canon, canon));
    ASSERT_TRUE(eventually([&] { return roles() == Roles{3, 20, 30}; }));
    Roles values;
    // Readers may poll often, so a read must not touch the heap. Roles holds plain optional
    // integers and adds no allocation of its own.
    EXPECT_EQ(KxTest::allocationsOf([&] { values = roles(); }), 0u);
    EXPECT_EQ(values, (Roles{3, 20, 30}));
}

TEST_F(EncoderManagerTest, SettingsUpdateDestroysEncodersOutsideTheLock) {
    bench.plug("Loled Promark", "P1")->blockDestructor = true;
    run(rolesOf(promark, "", ""));
    ASSERT_TRUE(eventually([&] { return roles().focus.has_value(); }));
    // The update may sit in the blocked destructor until the release below, so it gets a thread of
    // its own. Calling it here directly could never reach the release.
    auto update = std::async(std::launch::async, [&] { manager->onSettingsUpdated(std::nullopt); });
    ASSERT_TRUE(eventually([&] { return bench.log.count("destroying " + promark) == 1; }));
    auto states = std::async(std::launch::async, [&] { return roles(); });
    EXPECT_EQ(states.wait_for(KxTest::waitLimit), std::future_status::ready);
    bench.releaseDestructors();
    // Must come after releaseDestructors(), since the update cannot finish before that.
    update.get();
}

TEST_F(EncoderManagerTest, HidLibraryEndsAfterEveryEncoderThread) {
    bench.plug("Loled Promark", "P1");
    bench.plug("Canon RF PZA", "C1");
    run(rolesOf(promark, canon, canon));
    ASSERT_TRUE(eventually([&] { return roles().focus && roles().zoom; }));
    // Destroying the manager is what ends the encoders and the HID library, so the events are read
    // afterwards. An encoder thread that outlived hid_exit would leave a later event at the back.
    manager.reset();
    const auto events = bench.log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "hid_init");
    EXPECT_EQ(events.back(), "hid_exit");
    EXPECT_EQ(bench.log.count("thread ended " + promark), 1);
    // The Canon serves two roles but is one encoder, so its thread ends once.
    EXPECT_EQ(bench.log.count("thread ended " + canon), 1);
    EXPECT_EQ(bench.log.count("hid_exit"), 1);
}

TEST(EncoderManagerFactory, MakesTheEncoderOfEachTypeUnstarted) {
    RecordingLogger log;
    // One record is reused with its type changed. It has no port, which makes start() fail without
    // hardware.
    Common::IUsbDeviceInfo info;
    info.modelName = "Device";
    info.transportType = Common::TransportType::Serial;

    info.encoderType = Common::EncoderType::None;
    EXPECT_EQ(createLensEncoder(info, log.logger()), nullptr);
    info.encoderType = Common::EncoderType::Indiemark;
    EXPECT_NE(std::dynamic_pointer_cast<Indiemark::LoledIndiemark>(createLensEncoder(info, log.logger())), nullptr);

    // Only the ProMark gets the logger: its refusal of a device without a port is written, the
    // Canon's is not.
    info.encoderType = Common::EncoderType::ProMark;
    const auto proMark = createLensEncoder(info, log.logger());
    ASSERT_NE(std::dynamic_pointer_cast<LoledProMark::LoledProMarkEncoder>(proMark), nullptr);
    EXPECT_FALSE(proMark->isRunning());
    EXPECT_FALSE(proMark->start());
    const std::size_t written = log.entries().size();
    EXPECT_GT(written, 0u);

    info.encoderType = Common::EncoderType::CanonRfPza;
    const auto canonEncoder = createLensEncoder(info, log.logger());
    ASSERT_NE(std::dynamic_pointer_cast<CanonRfPza::CanonRfPzaEncoder>(canonEncoder), nullptr);
    EXPECT_FALSE(canonEncoder->start());
    EXPECT_EQ(canonEncoder->getLastState(), nullptr);
    EXPECT_EQ(log.entries().size(), written);
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::Testing
