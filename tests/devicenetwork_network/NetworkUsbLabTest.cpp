// Runs inside the USB test lab (see usblab_network_test.sh): the simulated tracker plays a
// USB gadget with the tracker's vendor id, in tracking mode, and the cable is pulled and
// plugged again. Every row keeps the library's log and fails on a configuration that the kernel
// refused because a link still held the device.

#include "SimTrackerLink.h"

#include <kestrovanix/devicenetwork/network/SetUpBackOff.h>
#include <kestrovanix/sim/PropertyStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace DeviceNetworkTest;
namespace Sim = Kestrovanix::Sim;
using Kestrovanix::DeviceNetwork::SetUpBackOff;

namespace {

constexpr int Cycles = 20;
// The bound's warning when it ends a link, and its three causes.
constexpr const char* BoundEnded = " held no complete node within ";
constexpr const char* SinceStart = "of its start";
constexpr const char* SinceStreamBegunAgain = "of its tracker beginning its stream again";
constexpr const char* SinceLastNodeWent = "of its last one going";
// How long the simulated tracker waits for the host's answer to a start it held back before it
// takes up a configuration that came meanwhile.
constexpr auto TrackerAnswerLimit = 10s;

// The set-up bound of a path's n-th link in a row that the bound ends (n from 1).
std::chrono::milliseconds boundOfLink(int n) {
    SetUpBackOff::Duration bound = SetUpBackOff::FirstBound;
    for (int link = 1; link < n; ++link) bound = std::min(2 * bound, SetUpBackOff::MaxBound);
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound);
}

// A wait for the tracker after a plug when the bound ends the first `ended` links: their bounds,
// and then as long as any other wait for the library's threads.
std::chrono::milliseconds afterBounds(int ended) {
    std::chrono::milliseconds wait = KxTest::waitLimit;
    for (int n = 1; n <= ended; ++n) wait += boundOfLink(n);
    return wait;
}

bool inLab() {
    return std::getenv("USBLAB_GADGET") != nullptr;
}

bool gadget(const std::string& arguments) {
    const std::string command = std::string(std::getenv("USBLAB_GADGET")) + " " + arguments;
    return std::system(command.c_str()) == 0;
}

// The simulated tracker's faults for its next link, which takes the file (for every link while
// the file is there, when it holds "slow-link-up").
class LinkFaults {
public:
    explicit LinkFaults(const std::string& words) : _path(std::getenv("KX_LINK_FAULTS")) {
        std::ofstream(_path) << words << "\n";
    }
    ~LinkFaults() { std::filesystem::remove(_path); }

private:
    const std::string _path;
};

// The tracker's root runs the tracking task, and its data comes in.
bool trackingAnswers(const INetwork& network, NodeHandle root) {
    ISynchronousConnection tracking;
    network.nodeStartTask2(root, interfaceId(Sim::trackingTaskId()), tracking);
    if (!tracking) return false;
    std::vector<Interop::Packet> packets;
    tracking.getPackets(packets);
    return !packets.empty();
}

// The library's log level in the rows: info, or debug with KX_LAB_NETWORK_LOG=debug, which adds
// each node's completion.
LogLevel rowLogLevel() {
    const char* level = std::getenv("KX_LAB_NETWORK_LOG");
    return level != nullptr && std::string(level) == "debug" ? LogLevel::Debug : LogLevel::Info;
}

bool holdsAny(const std::string& line, std::initializer_list<const char*> texts) {
    return std::any_of(texts.begin(), texts.end(), [&](const char* text) { return line.find(text) != line.npos; });
}

// The lines of a log that tell of links: their starts and ends, streams begun again, warnings and
// errors.
std::string linkLines(const std::string& log) {
    std::istringstream lines(log);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (holdsAny(line, {" init completed.", "] Added device /", "] Removed device ", "Bind for existing device",
                            "[warning]", "[error]", "[critical]"})) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Seconds into the day of a library log line, "[HH:MM:SS.mmm]...".
double secondsOf(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    std::sscanf(line.c_str(), "[%d:%d:%lf]", &hours, &minutes, &seconds);
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// For each link that started, how long after its start its first node completed, or that none did
// before another link started or the log ended. The completions are logged at debug level.
std::string firstCompleteNodes(const std::string& log) {
    std::istringstream lines(log);
    std::ostringstream report;
    std::optional<std::string> start;
    bool complete = false;
    const auto none = [&] {
        if (start && !complete) report << "link started " << start->substr(1, 12) << ": no complete node\n";
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" init completed.") != line.npos) {
            none();
            start = line;
            complete = false;
        } else if (start && !complete && line.find(" complete NodeHandle ") != line.npos) {
            report << "link started " << start->substr(1, 12) << ": first complete node "
                   << secondsOf(line) - secondsOf(*start) << " s later\n";
            complete = true;
        }
    }
    none();
    return report.str();
}

// A row in the lab, with the library's log kept while it runs. A row that passes prints the log's
// lines of links (and, at debug level, each link's time to its first complete node) and what it
// reported; one that fails prints the whole log.
class NetworkUsbLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inLab()) GTEST_SKIP() << "not inside the USB lab";
        library.setLogLevel(rowLogLevel());
        _capture.emplace();
    }
    void TearDown() override {
        if (!_capture) return;
        library.setLogLevel(LogLevel::Off);
        const std::string log = _capture->finish();
        _capture.reset();
        std::cout << (HasFailure() ? log : linkLines(log));
        if (rowLogLevel() == LogLevel::Debug) std::cout << firstCompleteNodes(log);
        std::cout << _report;
        EXPECT_EQ(occurrences(log, "Device or resource busy"), 0u) << "a device was configured while a link held it";
    }

    // The library's log so far.
    std::string log() const { return _capture->peek(); }
    // Printed with the row's lines of links.
    void report(const std::string& text) { _report += text; }

    ILibrary library = loadLibrary();

private:
    std::optional<StdoutCapture> _capture;
    std::string _report;
};

TEST_F(NetworkUsbLabTest, TrackerOnUsbComesAndGoesWithTheCable) {
    INetwork network;
    library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
    ASSERT_TRUE(network);

    auto nodes = waitForNodes(network, 2);
    ASSERT_EQ(nodes.size(), 2u);
    std::vector<uint8_t> calibration;
    network.nodeGetBinaryProperty(nodes[0], "sys/GeometrySettings.b", calibration);
    EXPECT_EQ(calibration, Sim::makeZeroDistortionCalibrationRecord());
    std::string path;
    network.nodeGetPhysicalPath(nodes[0], path);
    EXPECT_EQ(path.rfind("/sys/bus/usb/devices/", 0), 0u) << path;
    // The link has a clock endpoint: its bound is a time, not the no-clock answer.
    float seconds = -1.0f;
    EXPECT_TRUE(eventually([&] {
        network.nodeGetCurrentOutofsyncTime(nodes[0], seconds);
        return seconds >= 0.0f;
    }));

    const size_t threads = threadCount();
    const size_t descriptors = descriptorCount();
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
        const auto again = waitForNodes(network, 2);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_GT(again[0], nodes[1]);
        nodes = again;
        std::string text;
        network.nodeGetStringProperty(nodes[0], "usr/Camera/Exposure", text);
        EXPECT_EQ(text, "150");
    }
    EXPECT_TRUE(settlesAt(threads, descriptors, 10s))
        << threadCount() << " threads, " << descriptorCount() << " descriptors";

    const std::string output = releaseCapturingOutput(network);
    EXPECT_EQ(occurrences(output, "[info] Release network"), 1u) << output;
}

// The steps of a link's life that a sniffer can hold up: its transmitter's start, a read
// thread's first chunks, and its transmitter's end.
enum class HostStep { None, Start, FirstChunks, End };

// Holds the links' threads up at one step, sees the blocks of an undeclared stream that a link
// reads (node 0, stream 45: what the tracker's "undeclared-block" fault sends), counts the
// links that end before their stream began, and keeps the links in the order they opened with
// the stream starts (zero-length chunks) each read and whether it ended.
class SlowLinks : public Implements<SlowLinks, InterfacedObject, Sniffer::ISniffer> {
public:
    static constexpr int SlowChunks = 4;

    void slow(HostStep step, std::chrono::milliseconds pause) {
        _step = step;
        _pause = pause;
    }
    void onConnect(std::string_view, uint32_t link) {
        {
            std::lock_guard lock(_mutex);
            _opened.push_back(link);
        }
        _holdAt(HostStep::Start);
    }
    void onDisconnect(uint32_t link) {
        _holdAt(HostStep::End);
        std::lock_guard lock(_mutex);
        if (_chunks[link] == 0) ++endsUnsynchronised;
        _ended.insert(link);
    }
    void onReceive(uint32_t link, std::span<const uint8_t> bytes) {
        if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 45) ++undeclaredBlocks;
        bool early = false;
        {
            std::lock_guard lock(_mutex);
            early = ++_chunks[link] <= SlowChunks;
            if (bytes.empty()) ++_streamStarts[link];
        }
        if (early) _holdAt(HostStep::FirstChunks);
    }
    void onTransmit(uint32_t, std::span<const uint8_t>) {}

    // Links opened so far.
    size_t opened() const {
        std::lock_guard lock(_mutex);
        return _opened.size();
    }
    // Of the link opened index-th (from 0): the stream starts it read, and whether it ended.
    int streamStarts(size_t index) const {
        std::lock_guard lock(_mutex);
        if (index >= _opened.size()) return 0;
        const auto found = _streamStarts.find(_opened[index]);
        return found == _streamStarts.end() ? 0 : found->second;
    }
    bool ended(size_t index) const {
        std::lock_guard lock(_mutex);
        return index < _opened.size() && _ended.count(_opened[index]) != 0;
    }

    std::atomic<int> undeclaredBlocks{0};
    // Links that ended without having read a chunk: a link reads none before the zero-length
    // transfer that begins the stream.
    std::atomic<int> endsUnsynchronised{0};

private:
    void _holdAt(HostStep step) const {
        if (_step == step) std::this_thread::sleep_for(_pause.load());
    }

    std::atomic<HostStep> _step{HostStep::None};
    std::atomic<std::chrono::milliseconds> _pause{0ms};
    mutable std::mutex _mutex;  // guards the fields below; a leaf lock
    std::map<uint32_t, int> _chunks;
    std::map<uint32_t, int> _streamStarts;
    std::vector<uint32_t> _opened;
    std::set<uint32_t> _ended;
};

// A tracker whose links are replaced, with the network's threads or the tracker held up.
class LinkReplacedTest : public NetworkUsbLabTest {
protected:
    void SetUp() override {
        NetworkUsbLabTest::SetUp();
        if (IsSkipped()) return;
        library.queryInterface<Sniffer::ISnifferable>().setSniffer(links.as<Sniffer::ISniffer>());
        // Plugged in afresh: the first link of the network meets the start of its stream.
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
        open();
    }
    void TearDown() override {
        if (inLab()) {
            network = INetwork();
            library.queryInterface<Sniffer::ISnifferable>().setSniffer(Sniffer::ISniffer());
        }
        NetworkUsbLabTest::TearDown();
    }

    // A new network meets the tracker as an earlier one left it, perhaps still configured: its
    // first link may never see the stream begin.
    void open() {
        library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
        ASSERT_TRUE(network);
        ASSERT_EQ(waitForNodes(network, 2, afterBounds(1)).size(), 2u);
    }
    // Pulled out, and plugged in again once the network saw the tracker go.
    void changeCable() {
        _changed = log().size();
        ASSERT_TRUE(gadget("unplug tracker0"));
        ASSERT_TRUE(eventually([&] { return nodesOf(network).empty(); }));
        ASSERT_TRUE(gadget("plug tracker0 --wait"));
    }
    void expectTrackerFoundAndTracking(std::chrono::milliseconds limit = KxTest::waitLimit) {
        const auto nodes = waitForNodes(network, 2, limit);
        ASSERT_EQ(nodes.size(), 2u) << "the tracker was not found again";
        EXPECT_TRUE(trackingAnswers(network, nodes[0]));
    }
    // Whether the library logged text since the last cable change, within the limit.
    bool logged(const std::string& text, std::chrono::milliseconds limit = KxTest::waitLimit) {
        return eventually([&] { return log().find(text, _changed) != std::string::npos; }, limit, 50ms);
    }
    bool ended(size_t link, std::chrono::milliseconds limit = KxTest::waitLimit) {
        return eventually([&] { return links->ended(link); }, limit);
    }

    ObjectPtr<SlowLinks> links = ObjectPtr<SlowLinks>::create();
    INetwork network;

private:
    size_t _changed = 0;
};

// With tracking data flowing when the cable is pulled, so that the tracker has bytes of its old
// link queued when the new one begins.
TEST_F(LinkReplacedTest, CableChangeWithEachStepHeldUp) {
    struct Case {
        const char* step;
        HostStep host;
        std::chrono::milliseconds pause;
        const char* trackerFaults;
    };
    const Case cases[] = {
        {"the old link's end", HostStep::End, 2000ms, ""},
        {"the new link's start", HostStep::Start, 2000ms, ""},
        {"the new link's first chunks", HostStep::FirstChunks, 300ms, ""},
        {"the tracker's link-up", HostStep::None, 0ms, "late-link-up 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const auto root = nodesOf(network).at(0);
        ISynchronousConnection tracking;
        network.nodeStartTask2(root, interfaceId(Sim::trackingTaskId()), tracking);
        ASSERT_TRUE(tracking);
        std::vector<Interop::Packet> packets;
        tracking.getPackets(packets);
        ASSERT_FALSE(packets.empty());

        LinkFaults faults(c.trackerFaults);
        links->slow(c.host, c.pause);
        changeCable();
        expectTrackerFoundAndTracking();
        links->slow(HostStep::None, 0ms);
    }
}

// A new network finds the tracker that an earlier one had linked: the tracker has no reason to
// begin its stream again on its own.
TEST_F(LinkReplacedTest, TrackerStillConfiguredIsFoundByTheNextNetwork) {
    for (int network = 0; network < 2; ++network) {
        SCOPED_TRACE(network);
        this->network = INetwork();
        open();
        expectTrackerFoundAndTracking();
    }
}

// The first link after the plug fails on its first chunk; the tracker, still configured, is
// found again on a later link.
TEST_F(LinkReplacedTest, FirstLinkFailingOnAnUndeclaredStreamIsReplaced) {
    LinkFaults faults("undeclared-block");
    changeCable();
    ASSERT_TRUE(eventually([&] { return links->undeclaredBlocks > 0; })) << "no link read the undeclared block";
    expectTrackerFoundAndTracking();
}

// The first link after the plug never meets the start of the stream: it is ended after the
// bound, and a later link finds the tracker.
TEST_F(LinkReplacedTest, LinkThatNeverSynchronisesIsEndedAndReplaced) {
    LinkFaults faults("no-zero-length");
    changeCable();
    ASSERT_TRUE(eventually([&] { return links->endsUnsynchronised > 0; }, afterBounds(1))) << "the link was not ended";
    EXPECT_TRUE(nodesOf(network).empty());
    EXPECT_TRUE(logged(SinceStart));
    expectTrackerFoundAndTracking(afterBounds(1));
}

// The tracker starts 2 s later than the first bound after the plug's configuration. The bound
// ends the first link; the second link's configuration reaches the tracker while it is still
// starting, and once the host has answered that start the tracker begins its stream again on the
// same link. The second start's Bind, under a node the link has, is dropped; the bound, counted
// again from it, ends the link, and the next link finds the tracker.
TEST_F(LinkReplacedTest, TrackerStartingPastTheBoundIsFoundOnceTheLinkOfItsSecondStartEnds) {
    const auto late = boundOfLink(1) + 2000ms;
    LinkFaults faults("late-link-up " + std::to_string(late.count()));
    const size_t first = links->opened();
    changeCable();
    ASSERT_TRUE(eventually([&] { return links->streamStarts(first + 1) >= 2; }, afterBounds(1) + late))
        << "the second link did not see the stream begin twice";
    EXPECT_TRUE(ended(first));
    EXPECT_TRUE(logged("Bind for existing device"));
    EXPECT_TRUE(ended(first + 1, boundOfLink(2) + KxTest::waitLimit)) << "the second link was not ended";
    EXPECT_TRUE(logged(SinceStreamBegunAgain));
    expectTrackerFoundAndTracking(afterBounds(2) + late);
}

// The tracker takes a third more than the first bound to start after every configuration. The
// bound ends links, each time configuring the tracker again, until it has grown past that; the
// tracker is found on the next link.
TEST_F(LinkReplacedTest, TrackerSlowAfterEveryConfigurationIsFoundOnceTheBoundHasGrownPastIt) {
    // Two slow starts after the plug, the second on the second link, end well within that link's
    // bound (at 8/3 of the first bound; the second link ends at three times it), so that a loaded
    // machine does not decide which link sees them.
    const auto slow = boundOfLink(1) * 4 / 3;
    LinkFaults faults("slow-link-up " + std::to_string(slow.count()));
    changeCable();
    // The first two links' bounds, the second counted again from the second start, then the third
    // link's slow start, each start awaiting the host's answer; should the second start still come
    // after the second link's end, the third link sees both starts and the fourth finds the tracker.
    expectTrackerFoundAndTracking(afterBounds(3) + 4 * slow + 4 * TrackerAnswerLimit);
    EXPECT_TRUE(logged(BoundEnded));
}

// The tracker's nodes complete and then go with a Disconnect while the link lives: the bound,
// counted from the last one going, ends the link, and the next link finds the tracker.
TEST_F(LinkReplacedTest, LinkWhoseNodesGoWhileItLivesIsEndedAndReplaced) {
    LinkFaults faults("disconnect-when-complete");
    const size_t first = links->opened();
    changeCable();
    ASSERT_TRUE(logged(SinceLastNodeWent, afterBounds(1))) << "the link was not ended";
    EXPECT_TRUE(ended(first));
    expectTrackerFoundAndTracking(afterBounds(2));
}

// Set for the process that TrackerStillConfiguredIsFoundByANewProcess starts.
constexpr const char* NewProcess = "KX_LAB_NEW_PROCESS";

// A new process meets the tracker still configured by this one's network: its first link never
// sees the stream begin, and the next, configuring the tracker again, finds it.
TEST_F(LinkReplacedTest, TrackerStillConfiguredIsFoundByANewProcess) {
    network = INetwork();
    ::setenv(NewProcess, "1", 1);
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=NetworkUsbLabTest.NewProcessFindsTheTracker 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ::unsetenv(NewProcess);
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t length = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, length);
    EXPECT_EQ(::pclose(child), 0);
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos);
    report("--- the new process\n" + output);
}

// Runs only as the new process of TrackerStillConfiguredIsFoundByANewProcess.
TEST_F(NetworkUsbLabTest, NewProcessFindsTheTracker) {
    if (std::getenv(NewProcess) == nullptr) GTEST_SKIP() << "run by TrackerStillConfiguredIsFoundByANewProcess";
    const auto created = std::chrono::steady_clock::now();
    INetwork network;
    library.createNetwork(usbFilter(library, Constants::AllUsbDevices), network);
    ASSERT_TRUE(network);
    const auto nodes = waitForNodes(network, 2, afterBounds(1));
    const std::chrono::duration<double> found = std::chrono::steady_clock::now() - created;
    ASSERT_EQ(nodes.size(), 2u);
    report("tracker found " + std::to_string(found.count()) + " s after the network's creation\n");
    EXPECT_TRUE(trackingAnswers(network, nodes[0]));
}

}  // namespace
