/*
 * Checks USB discovery over a fake sysfs tree: which paths the filters select, when the list
 * reaches the callback, and how failed scans are logged. A scan comes from the discovery's period
 * or from manager.hotplug(), which calls the observers on the test's own thread. With the period
 * set to Never, the test decides when a scan happens and can check its outcome as soon as hotplug
 * returns.
 */
#include "FakeSysfs.h"
#include "LogRecorder.h"
#include "TestUsbManager.h"

#include <kestrovanix/devicenetwork/transport/UsbDeviceDiscover.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace Kestrovanix::DeviceNetwork;
using KestrovanixUsbLibrary::Testing::FakeSysfs;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

using TestManager = Kestrovanix::DeviceNetwork::Test::TestUsbManager;

constexpr UsbVendorId Tracker = Constants::TrackerVendorId;
// Far longer than a test lasts, compared with the period of 20 used where repeats are wanted.
constexpr uint64_t Never = 3'600'000;

class UsbDiscoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The product ids lie around the mask 0xF000: 0x0000 and 0x0fff both reduce to 0, while
        // 0x1000 keeps its top digit. The fourth device has another vendor.
        tree.addDevice("1-1", "2e1a", "0000", 1, 2);
        tree.addDevice("1-2", "2e1a", "0fff", 1, 3);
        tree.addDevice("1-3", "2e1a", "1000", 1, 4);
        tree.addDevice("1-4", "1209", "0001", 1, 5);
    }
    std::string path(const char* name) const { return tree.devicePath(name); }

    // May be called on the discovery's thread or on the thread that reports a hotplug, hence the
    // lock.
    UsbDeviceDiscover::Callback recorder() {
        return [this](std::vector<std::string> paths) {
            std::lock_guard lock(mutex);
            lists.push_back(std::move(paths));
        };
    }
    size_t listCount() {
        std::lock_guard lock(mutex);
        return lists.size();
    }

    Kestrovanix::DeviceNetwork::Test::LogRecorder log;
    FakeSysfs tree;
    // Built from the tree's paths, so it has to be declared after the tree.
    TestManager manager{tree.paths()};
    std::mutex mutex;
    std::vector<std::vector<std::string>> lists;
};

TEST_F(UsbDiscoverTest, ProductIdsMatchUnderTheMask) {
    struct Case {
        std::vector<UsbDeviceFilter> filters;
        std::vector<std::string> expected;
    };
    // The mask applies to both ids. 0x0fff & 0xF000 is 0 and matches product 0x0000, and with mask
    // 0 even 0x1234 becomes 0 and matches each product of the vendor. An empty filter list matches
    // nothing.
    const Case cases[] = {
        {{{Tracker, 0x0000, 0xF000}}, {path("1-1"), path("1-2")}},
        {{{Tracker, 0x1234, 0x0000}}, {path("1-1"), path("1-2"), path("1-3")}},
        {{{Tracker, 0x1000, 0xFFFF}}, {path("1-3")}},
        {{{UsbVendorId{0x1209}, 0x0001, 0xFFFF}}, {path("1-4")}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        UsbDeviceDiscover discover(c.filters, recorder(), Never, &manager);
        EXPECT_THAT(discover.getMatchedUsbDevices(), UnorderedElementsAreArray(c.expected));
    }
    // A device matching two filters is listed twice.
    UsbDeviceDiscover twice({{Tracker, 0x1000, 0xFFFF}, {Tracker, 0, 0}}, recorder(), Never, &manager);
    // The first filter gives one path and the second three, with 1-3 in both.
    EXPECT_EQ(twice.getMatchedUsbDevices().size(), 4u);
}

TEST_F(UsbDiscoverTest, TheWholeListComesEveryPeriodAndOnHotplug) {
    {
        // The inner scope destroys this discovery, so no periodic scan adds to the lists while
        // they are read below without the mutex.
        UsbDeviceDiscover discover({{Tracker, 0x1000, 0xFFFF}}, recorder(), 20, &manager);
        KxTest::eventually([&] { return listCount() >= 3; });
    }
    ASSERT_GE(listCount(), 3u);
    for (const auto& list : lists) EXPECT_THAT(list, ElementsAre(path("1-3")));

    lists.clear();
    UsbDeviceDiscover discover({{Tracker, 0x1000, 0xFFFF}}, recorder(), Never, &manager);
    // Added after the discovery was built, so only a fresh scan can find it.
    tree.addDevice("1-5", "2e1a", "1000", 1, 6);
    manager.hotplug();
    // Exactly one: the hotplug scan has finished when the call returns, and construction handed
    // over nothing.
    ASSERT_EQ(listCount(), 1u);
    EXPECT_THAT(lists[0], UnorderedElementsAreArray({path("1-3"), path("1-5")}));
}

TEST_F(UsbDiscoverTest, AFailedScanHandsNothingOver) {
    UsbDeviceDiscover discover({{Tracker, 0, 0xF000}}, recorder(), Never, &manager);
    // Without its folder the scan fails, which must not reach the callback as an empty list.
    std::filesystem::remove_all(tree.paths().sysfsDevices);
    manager.hotplug();
    EXPECT_EQ(listCount(), 0u);
    EXPECT_EQ(log.count("Usb device scan failed"), 1u);
}

// A machine without USB fails every scan: one line naming the folder, at error level while the
// failure is news, its unchanged repeats at debug level.
TEST_F(UsbDiscoverTest, AScanFailureIsOneLineAndItsRepeatsGoToDebug) {
    UsbDeviceDiscover discover({{Tracker, 0, 0xF000}}, recorder(), Never, &manager);
    const std::string folder = tree.paths().sysfsDevices;
    const std::string noSysfs = "Usb device scan failed: Cannot open sysfs (" + folder + ")";
    const std::string other = "Usb device scan failed: out of handles (" + folder + ")";
    // Each row makes a change and names the lines that one scan then logs. A failure is news when
    // its text differs from the previous scan's, so returning to the first text in the fourth row
    // is an error again. The successful scan in the sixth row logs nothing and ends the run of
    // repeats, so the same text after it is once more an error.
    const struct {
        std::function<void()> change;  // before the scan
        std::vector<std::string> logged;
    } scans[] = {
        {[&] { std::filesystem::remove_all(folder); }, {"error " + noSysfs}},
        {[] {}, {"debug " + noSysfs}},
        {[&] { manager.failure = "out of handles"; }, {"error " + other}},
        {[&] { manager.failure.reset(); }, {"error " + noSysfs}},
        {[] {}, {"debug " + noSysfs}},
        {[&] { std::filesystem::create_directories(folder); }, {}},
        {[&] { std::filesystem::remove_all(folder); }, {"error " + noSysfs}},
    };
    for (std::size_t i = 0; i < std::size(scans); ++i) {
        SCOPED_TRACE(i);
        scans[i].change();
        // Marks where this scan's lines begin, since the log keeps those of the earlier rows.
        const std::size_t before = log.lines().size();
        manager.hotplug();
        const std::vector<KxTest::LogLine> lines = log.lines();
        std::vector<std::string> logged;
        for (std::size_t n = before; n < lines.size(); ++n) {
            // Lines from other sources are skipped, so they cannot upset the comparison.
            if (!lines[n].text.starts_with("Usb device scan")) continue;
            const auto level = spdlog::level::to_string_view(lines[n].level);
            logged.push_back(std::string(level.data(), level.size()) + " " + lines[n].text);
        }
        EXPECT_EQ(logged, scans[i].logged);
    }
    // Only the sixth row's scan succeeded. The recreated folder holds no devices, so even an empty
    // list is handed over when the scan itself works.
    EXPECT_EQ(listCount(), 1u);
}

}  // namespace
