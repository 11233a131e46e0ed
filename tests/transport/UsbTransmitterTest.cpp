/*
 * Drives HostUsbTransmitter against a scripted USB device and checks how it receives blocks, sends
 * packets and clock messages, and ends a link. Each test builds its UsbRig before any transmitter,
 * so the transmitter is destroyed before the device under it. Input runs from usb.feed through the
 * transmitter into FakeBlender; output runs from blender.send to the lists that usb.out returns.
 * The transmitter works on its own threads, so tests wait for blocks, packets or counters before
 * comparing.
 */
#include "FakeBlender.h"
#include "LogRecorder.h"
#include "RecordingSniffer.h"
#include "UsbRig.h"

#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/Failure.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::Test;
using ::testing::ElementsAre;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// Blocks of several kinds: full and 1-byte headers, service and data streams, empty payloads,
// and a Connect from the device, which its node stream refuses.
struct SampleStream {
    std::string bytes;
    // Grows together with bytes through add; the refused Connect goes into bytes alone. In total
    // 68 bytes yield 7 expected blocks.
    std::vector<Block> expected;

    SampleStream() {
        add(_bytes({0x00, 0x00}), 0, 0, std::string(13, 'b'));  // Bind, node 0
        // The high bit marks a 1-byte header: the low seven bits are the stream, 0x84 & 0x7F = 4,
        // and the node carries over from the header before.
        add(_bytes({0x84}), 0, 4, std::string(17, 'r'));        // compressed header: node 0
        add(_bytes({0x03, 0x10}), 3, 16, "abcde");              // data stream 16 of node 3
        // The 8 payload bytes must still be consumed, or the next header would be looked for among
        // them. The 0x90 that follows needs node 3 to stay current.
        bytes += _bytes({0x03, 0x01}) + std::string(8, 'c');    // Connect: refused, skipped
        add(_bytes({0x90}), 3, 16, "fghij");
        add(_bytes({0x05, 0x07}), 5, 7, "f");
        add(_bytes({0x83}), 5, 3, "");
        add(_bytes({0x05, 0x06}), 5, 6, "123456");
    }
    void add(const std::string& header, uint8_t node, uint8_t stream, const std::string& payload) {
        bytes += header + payload;
        expected.push_back({node, stream, payload});
    }
    // Inside this class the member bytes hides the free function, so the call has to be qualified.
    static std::string _bytes(std::initializer_list<int> values) { return ::bytes(values); }
};

class UsbTransmitterTest : public ::testing::Test {
protected:
    // Blocks carry no length, so the size of data stream 16 must be known beforehand: 5 bytes, as
    // in "abcde" and "fghij".
    void SetUp() override { blender.dataSizes = {{16, 5}}; }

    std::unique_ptr<HostUsbTransmitter> make(UsbRig& usb) {
        return std::make_unique<HostUsbTransmitter>(blender, usb.open());
    }
    // Counts before it stores the action, so a test that uses reset must wait for more than the
    // count. The captured fixture outlives the transmitters, which are locals of the test bodies.
    Transmitter::FailureCallback countingCallback() {
        return [this](Transmitter::ResetAction action) {
            ++failures;
            reset = std::move(action);
        };
    }

    LogRecorder log;
    FakeBlender blender;
    std::atomic<int> failures{0};
    Transmitter::ResetAction reset;
};

TEST_F(UsbTransmitterTest, DeviceThatDoesNotFitIsRefused) {
    struct Case {
        std::vector<std::string> endpoints;
        int interfaces;
        std::string message;
    };
    // Addresses are hexadecimal, with bit 7 set for IN. The last device has two OUT endpoints, yet
    // is refused because neither is endpoint 1.
    const Case cases[] = {
        {{"81", "01"}, 2, "Wrong interface count = 2; Should be 1"},
        {{"01", "02"}, 1, "Wrong in endpoints count = 0; Should be at least 1"},
        {{"81", "02", "03"}, 1, "No data out endpoint"},
    };
    for (const Case& c : cases) {
        UsbRig usb(c.endpoints, c.interfaces);
        // The exception text is the same for each case; the reason appears only in the log, so
        // both are checked.
        EXPECT_EQ(KxTest::thrownText<std::runtime_error>([&] { make(usb); }), "Can't init UsbTransmitter") << c.message;
        EXPECT_EQ(log.count("Device " + usb.path() + " " + c.message), 1u) << c.message;
        EXPECT_EQ(log.count("Init usb device " + usb.path() + " failed in usb transmitter"), 1u);
    }
}

TEST_F(UsbTransmitterTest, StreamSplitAtEveryOffsetYieldsTheSameBlocks) {
    UsbRig usb;
    SnifferScope sniffer;
    auto transmitter = make(usb);
    transmitter->start(countingCallback());
    ASSERT_TRUE(usb.feed(""));
    const SampleStream sample;
    std::vector<Block> expected;
    // Splits 0 and 68 put an empty chunk next to the whole stream, so a zero-length read after the
    // first must not disturb the parsing. Waiting in each round ties a failure to its split.
    for (size_t split = 0; split <= sample.bytes.size(); ++split) {
        ASSERT_TRUE(usb.feed(sample.bytes.substr(0, split)));
        ASSERT_TRUE(usb.feed(sample.bytes.substr(split)));
        expected.insert(expected.end(), sample.expected.begin(), sample.expected.end());
        ASSERT_TRUE(blender.waitForBlocks(expected.size())) << "split at " << split;
    }
    EXPECT_EQ(blender.blocks(), expected);
    // The counters move once the chunk has been cut.
    KxTest::eventually([&] { return transmitter->receiveChunks() >= 1 + 2 * (sample.bytes.size() + 1); });
    // 69 splits of 68 bytes make 4692 bytes, in 1 + 2 * 69 = 139 chunks counting the opening empty
    // one.
    EXPECT_EQ(transmitter->receivedBytes(), sample.bytes.size() * (sample.bytes.size() + 1));
    EXPECT_EQ(transmitter->receiveChunks(), 1 + 2 * (sample.bytes.size() + 1));
    EXPECT_EQ(sniffer->events("receive").size(), transmitter->receiveChunks());
    EXPECT_EQ(failures, 0);
}

TEST_F(UsbTransmitterTest, BytesBeforeTheFirstZeroLengthReadAreDropped) {
    UsbRig usb;
    SnifferScope sniffer;
    auto transmitter = make(usb);
    transmitter->start(countingCallback());
    const std::string stale = bytes({0x05, 0x07, 'x'});
    const std::string fresh = bytes({0x05, 0x07, 'y'});
    // Dropped chunks must leave no trace in the counters or the sniffer; the differing payload
    // letter tells a stale block from a fresh one.
    ASSERT_TRUE(usb.feed(stale));
    ASSERT_TRUE(usb.feed(stale));
    ASSERT_TRUE(usb.feed(""));
    ASSERT_TRUE(usb.feed(fresh));
    ASSERT_TRUE(blender.waitForBlocks(1));
    EXPECT_THAT(blender.blocks(), ElementsAre(Block{5, 7, "y"}));
    KxTest::eventually([&] { return transmitter->receivedBytes() >= 3; });
    EXPECT_EQ(transmitter->receivedBytes(), 3u);
    EXPECT_EQ(transmitter->receiveChunks(), 2u);
    const auto received = sniffer->events("receive");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, "");
    EXPECT_EQ(received[1].bytes, fresh);
}

TEST_F(UsbTransmitterTest, WritesBeginWithZeroLengthAndGoOutInPacketSizedPieces) {
    // The packet size is hexadecimal: 0040 is 64, so 150 bytes leave as pieces of 64, 64 and 22.
    UsbRig usb({"81", "01"}, 1, "0040");
    std::string data(150, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    std::vector<RecordingSniffer::Event> transmitted;
    uint32_t linkId = 0;
    {
        SnifferScope sniffer;
        auto transmitter = make(usb);
        transmitter->start(countingCallback());
        ASSERT_TRUE(usb.waitForOut(1, 1));
        blender.send(data, *transmitter);
        ASSERT_TRUE(usb.waitForOut(1, 4));
        EXPECT_EQ(transmitter->transmittedBytes(), data.size());
        EXPECT_EQ(failures, 0);
        // Destroying a link that has not failed yet runs the failure callback, and makes
        // disconnect the last event.
        transmitter.reset();
        // Taken once the write thread is joined: it reports a write after the device took it.
        transmitted = sniffer->events("transmit");
        EXPECT_EQ(failures, 1) << "closing the device ends the link";
        const auto events = sniffer->events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().kind, "connect");
        EXPECT_EQ(events.front().bytes, usb.path());
        linkId = events.front().link;
        EXPECT_EQ(events.back().kind, "disconnect");
        EXPECT_EQ(events.back().link, linkId);
    }
    const auto out = usb.out(1);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].bytes, "");
    EXPECT_EQ(out[1].bytes, data.substr(0, 64));
    EXPECT_EQ(out[2].bytes, data.substr(64, 64));
    EXPECT_EQ(out[3].bytes, data.substr(128));
    ASSERT_EQ(transmitted.size(), 4u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(transmitted[i].bytes, out[i].bytes);
        EXPECT_EQ(transmitted[i].link, linkId);
    }
}

// Bytes 88 77 with size 2 give 0x7788. The cast to uint8_t comes first because a negative char
// would set all the higher bits.
uint64_t littleEndian(const std::string& bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

TEST_F(UsbTransmitterTest, ClockMessagesCarryHostTimeAndTheLastRoundTrip) {
    UsbRig usb;
    auto transmitter = make(usb);
    EXPECT_FALSE(transmitter->clockBound());
    transmitter->start(countingCallback());
    ASSERT_TRUE(usb.waitForOut(2, 4));
    const auto messages = usb.out(2);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Bytes 0 to 3 hold the last round trip, 4 to 7 are zero and 8 to 15 are the host time in
    // nanoseconds. No round trip has been measured before the first message, hence 0.
    EXPECT_EQ(littleEndian(messages[0].bytes, 0, 4), 0u);
    EXPECT_NE(littleEndian(messages[1].bytes, 0, 4), 0u) << "the first round trip always sets the bound";
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].bytes.size(), 16u);
        EXPECT_EQ(littleEndian(messages[i].bytes, 4, 4), 0u);
        const auto hostTime = static_cast<int64_t>(littleEndian(messages[i].bytes, 8, 8));
        EXPECT_LT(std::llabs(now - hostTime), 10'000'000'000LL);
        // The limit is 1 ms below the 50 ms period. There is no upper limit, since a busy machine
        // may delay a message.
        if (i > 0) {
            // One clock period at least between two messages.
            EXPECT_GE(hostTime - static_cast<int64_t>(littleEndian(messages[i - 1].bytes, 8, 8)), 49'000'000);
        }
    }
    ASSERT_TRUE(transmitter->clockBound());
    EXPECT_LT(*transmitter->clockBound(), 1000.0f);
}

TEST_F(UsbTransmitterTest, WithoutOutEndpointTwoNoClockMessageIsSent) {
    UsbRig usb({"81", "01", "03"});
    auto transmitter = make(usb);
    transmitter->start(countingCallback());
    ASSERT_TRUE(usb.waitForOut(1, 1));
    // Absence cannot be waited for, so this allows three clock periods of 50 ms in which a message
    // would have shown up.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(usb.out(2).empty());
    EXPECT_TRUE(usb.out(3).empty());
    EXPECT_FALSE(transmitter->clockBound());
}

TEST_F(UsbTransmitterTest, UnplugCallsTheFailureCallbackOnceAndTheResetRunsOnce) {
    UsbRig usb;
    auto transmitter = make(usb);
    transmitter->start(countingCallback());
    ASSERT_TRUE(usb.feed(""));
    usb.unplug();
    KxTest::eventually([&] { return failures > 0 && !transmitter->isReadRunning(); });
    EXPECT_FALSE(transmitter->isReadRunning());
    // The failure shows either in the wait or in the next submission; it is logged once either way.
    EXPECT_EQ(log.count("Bytes Tx: 0 Bytes Rx: 0 Error"), 1u);
    ASSERT_TRUE(reset);
    reset();
    reset();
    EXPECT_EQ(blender.resets(), 1);
    // This link has already reported its failure, so destroying it must not run the callback
    // again.
    transmitter.reset();
    EXPECT_EQ(failures, 1);
}

// A tracker begins its stream with a zero-length transfer when it is configured, and only then:
// a link on a device that an earlier link had open configures it again before its first read; a
// device plugged in again (another node) is left as the kernel configured it.
TEST_F(UsbTransmitterTest, ADeviceLinkedBeforeIsConfiguredAgainBeforeItsReads) {
    UsbRig usb;
    std::atomic<size_t> configuredAtFirstRead{0};
    const auto answer = usb.ops.completeAtOnce;
    // Wraps the rig's own handler, so requests are answered as before. The exchange stores only
    // while the value is SIZE_MAX, so later IN requests keep the count seen at the first one. A
    // failed exchange overwrites none, which is why it is local.
    usb.ops.completeAtOnce = [&](const GatedUsbOps::Urb& urb) {
        size_t none = SIZE_MAX;
        if ((urb.endpoint & 0x80) != 0)
            configuredAtFirstRead.compare_exchange_strong(none, usb.ops.fake.configurations().size());
        return answer(urb);
    };
    struct Link {
        const char* name;
        bool replugged;
        size_t configured;  // so far, at the link's first read
    };
    // The rows run in order on one rig, and configured is a running total. Row three opens node
    // 001/008 for the first time and adds nothing; row four opens it again, so the total goes from
    // 1 to 2.
    const Link links[] = {
        {"first link", false, 0},
        {"second link", false, 1},
        {"plugged in again", true, 1},
        {"second link after the plug", false, 2},
    };
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        if (link.replugged) {
            usb.tree.write("1-1", "devnum", "8\n");
            usb.ops.fake.addNode(usb.tree.paths().devBusUsb + "001/008");
        }
        configuredAtFirstRead = SIZE_MAX;
        auto transmitter = make(usb);
        transmitter->start(countingCallback());
        // Nothing waits here: start must have submitted its first read before it returns, or the
        // value would still be SIZE_MAX.
        EXPECT_EQ(configuredAtFirstRead, link.configured);
        EXPECT_EQ(usb.ops.fake.configurations(), std::vector<unsigned int>(link.configured, 1u));
    }
    // Earlier links had this device open, so start has to configure it and meets the error. make
    // still succeeds, and no read may be left pending.
    usb.ops.fake.failConfiguration(EPROTO);
    auto refused = make(usb);
    EXPECT_THAT(KxTest::thrownText<std::runtime_error>([&] { refused->start(countingCallback()); }),
                ::testing::HasSubstr("Cannot set configuration: Protocol error"));
    EXPECT_EQ(usb.pendingIn(), 0u);
    EXPECT_EQ(log.count("Cannot set configuration: Protocol error"), 1u) << "logged as the start's failure";
    EXPECT_FALSE(refused->isReadRunning());
}

TEST_F(UsbTransmitterTest, StartRefusesAnEmptyCallback) {
    UsbRig usb;
    auto transmitter = make(usb);
    EXPECT_THROW(transmitter->start({}), std::invalid_argument);
    EXPECT_EQ(log.count("_onFailureInThread was not set"), 1u);
}

TEST_F(UsbTransmitterTest, ManyCreateDestroyCyclesLeaveNothingBehind) {
    UsbRig usb;
    usb.streamZeroLength();
    // Measured once the rig exists, so threads it may own belong to the baseline.
    const size_t baseline = threadCount();
    for (int cycle = 0; cycle < 500; ++cycle) {
        auto transmitter = make(usb);
        transmitter->start(countingCallback());
        // Even cycles are torn down right after a send, so 250 links may end with output still
        // queued.
        if (cycle % 2 == 0) blender.send("x", *transmitter);
    }
    EXPECT_TRUE(waitForThreadCount(baseline));
}

}  // namespace
