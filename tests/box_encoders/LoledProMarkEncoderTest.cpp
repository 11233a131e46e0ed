/*
 * Drives the encoder end to end: text written to a pseudo-terminal must come back as the encoder's
 * last state, as a log message, or as neither. The encoder reads on a thread of its own, so a test
 * first waits for a value or a message and only then checks what depends on it. The fixture owns
 * the terminal, the logger and one encoder; the start failures build their own encoders on paths
 * that cannot serve as a serial port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "PseudoTerminal.h"
#include "RecordingLogger.h"
#include "encoders/LoledProMarkEncoder.h"
#include "kestrovanix/testsupport/AllocationCounter.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace Kestrovanix::LensEncoderWrapper::LoledProMark {
namespace {

using Common::EncoderType;
using Common::EncoderValues;
using Common::IUsbDeviceInfo;
using Common::TransportType;
using Testing::PseudoTerminal;
using Testing::RecordingLogger;

const std::string invalidLine = "LoledProMarkEncoder: invalid line: ";

// Model name and serial number come back in the device identifier, "Loled Promark (S/N: PM0001)".
IUsbDeviceInfo proMark(const std::string& ttyPath) {
    IUsbDeviceInfo info;
    info.vid = 0x0483;
    info.pid = 0x5740;
    info.serialNumber = L"PM0001";
    info.encoderType = EncoderType::ProMark;
    info.transportType = TransportType::Serial;
    info.modelName = "Loled Promark";
    info.ttyPath = ttyPath;
    return info;
}

// Empty both before the first value and for a state without a single value, so waiting code can
// compare it with an int at any time.
std::optional<int> valueOf(const LoledProMarkEncoder& encoder) {
    const auto state = encoder.getLastState();
    return state ? state->getSingleValue() : std::nullopt;
}

// The encoder reads the slave side of a pseudo-terminal; the test writes the device's lines on
// the master.
class ProMark : public ::testing::Test {
protected:
    ProMark() : _encoder(proMark(_pty.slavePath()), _log.logger()) {}

    // A failed ASSERT leaves only this helper; the calling test runs on.
    void startEncoder() { ASSERT_TRUE(_encoder.start()); }
    bool valueBecomes(int expected) const {
        // True at once if the value is already there, so successive writes in a test must use
        // different values to prove anything.
        return KxTest::eventually([&] { return valueOf(_encoder) == expected; });
    }
    bool logged(const std::string& text) const {
        return KxTest::eventually([&] { return _log.count(text) > 0; });
    }
    std::size_t invalidLines() const {
        // One snapshot for both iterators, since each call to entries() returns its own vector.
        const auto entries = _log.entries();
        return std::count_if(entries.begin(), entries.end(),
                             [](const auto& entry) { return entry.text.starts_with(invalidLine); });
    }

    // Members are built in this order and destroyed in reverse: the encoder needs the path and the
    // logger when it is built, and must be gone before the master closes.
    PseudoTerminal _pty;
    RecordingLogger _log;
    LoledProMarkEncoder _encoder;
};

TEST_F(ProMark, TurnsLinesIntoItsSingleValue) {
    startEncoder();
    EXPECT_EQ(_encoder.getLastState(), nullptr);
    EXPECT_EQ(_encoder.getLastValues(), std::nullopt);
    EXPECT_FALSE(_encoder.doesProvideMultipleValues());
    EXPECT_EQ(_encoder.getDeviceIdentifier(), "Loled Promark (S/N: PM0001)");

    // Neither an empty nor an invalid line makes a value.
    _pty.write("\nx\n");
    // Lines are handled in order, so once "x" is logged the empty line before it has been dealt
    // with too, and the null state below is no early read.
    ASSERT_TRUE(logged(invalidLine + "x"));
    EXPECT_EQ(_encoder.getLastState(), nullptr);

    // Carriage returns are dropped wherever they stand, so "1\r2\r3\r4" reads as 1234.
    // Neighbouring values differ, and the last one, 7, is the value checked after the loop.
    const std::pair<std::string, int> lines[] = {
        {"123\r\n", 123},          {"-42\n", -42}, {"1\r2\r3\r4\n", 1234}, {"-2147483648\n", INT_MIN},
        {"2147483647\n", INT_MAX}, {"-0\n", 0},    {"0007\n", 7},
    };
    for (const auto& [text, value] : lines) {
        _pty.write(text);
        EXPECT_TRUE(valueBecomes(value)) << text;
    }
    const auto state = _encoder.getLastState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getZoomValue(), std::nullopt);
    EXPECT_EQ(state->getFocusValue(), std::nullopt);
    EXPECT_EQ(state->getIrisValue(), std::nullopt);
    // The same reading as the sender takes it for every packet.
    std::optional<EncoderValues> values;
    // The result lives outside the lambda, so only the reading itself is counted.
    EXPECT_EQ(KxTest::allocationsOf([&] { values = _encoder.getLastValues(); }), 0u);
    EXPECT_EQ(values, (EncoderValues{7, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(ProMark, InvalidLinesAreLoggedAndKeepTheLastValue) {
    startEncoder();
    _pty.write("5\n");
    ASSERT_TRUE(valueBecomes(5));

    // Trailing letter, plus sign, leading blank, bare and double minus, one past each end of int,
    // and a blank inside.
    for (const std::string line : {"12a", "+5", " 7", "-", "--1", "2147483648", "-2147483649", "1 2"}) {
        _pty.write(line + "\n");
        EXPECT_TRUE(logged(invalidLine + line)) << line;
        EXPECT_EQ(valueOf(_encoder), 5) << line;
    }
    EXPECT_EQ(_log.count(spdlog::level::err, invalidLine + "12a"), 1u);

    _pty.write("\n\n6\n");
    EXPECT_TRUE(valueBecomes(6));
    // One message for each of the eight lines of the loop. The 6 was written after the empty
    // lines, so those have been handled by now.
    EXPECT_EQ(invalidLines(), 8u);  // empty lines are dropped silently
}

TEST_F(ProMark, LinesAreCutAfterSixtyFourCharacters) {
    startEncoder();
    // 61 zeros and three digits make 64 characters, the longest line that still counts whole.
    _pty.write(std::string(61, '0') + "123\n");
    EXPECT_TRUE(valueBecomes(123));

    // The 65th character empties the buffer and is dropped; the last five form a line.
    _pty.write(std::string(64, '9') + "x12345\n");
    EXPECT_TRUE(valueBecomes(12345));
    // Had the nines reached the parser, they would be out of int's range and logged as invalid.
    EXPECT_EQ(invalidLines(), 0u);
}

TEST_F(ProMark, DeviceGoingAwayEndsTheThread) {
    startEncoder();
    _pty.write("9\n");
    ASSERT_TRUE(valueBecomes(9));

    _pty.closeMaster();
    EXPECT_TRUE(KxTest::eventually([&] { return !_encoder.isRunning(); }));
    // The hang-up may show in poll or as an end of file, depending on timing; the sum of one
    // demands a single report whichever comes first.
    EXPECT_EQ(_log.count(spdlog::level::warn, "LoledProMarkEncoder: device disconnected (poll)") +
                  _log.count(spdlog::level::warn, "LoledProMarkEncoder: device disconnected (EOF)"),
              1u);
    EXPECT_EQ(valueOf(_encoder), 9);  // the last value stays readable

    // The port is gone: a new start fails cleanly after joining the ended thread.
    EXPECT_FALSE(_encoder.start());
}

TEST_F(ProMark, StartTwiceStopAndStartAgain) {
    startEncoder();
    // A second start counts as success and leaves the running encoder alone, apart from the
    // warning.
    EXPECT_TRUE(_encoder.start());
    EXPECT_EQ(_log.count(spdlog::level::warn, "LoledProMarkEncoder::Start: start called while already running"), 1u);
    _pty.write("3\n");
    ASSERT_TRUE(valueBecomes(3));

    _encoder.stop();
    // Checked without waiting: the thread must have ended when stop returns.
    EXPECT_FALSE(_encoder.isRunning());
    EXPECT_EQ(valueOf(_encoder), 3);
    startEncoder();
    EXPECT_EQ(_encoder.getLastState(), nullptr);  // start forgets the old value
    _pty.write("4\n");
    EXPECT_TRUE(valueBecomes(4));
}

TEST_F(ProMark, StopRightAfterStartAndDestroyingWhileRunningReturn) {
    // Stopping at once may catch the thread before its first read; stop must still return.
    for (int i = 0; i < 3; ++i) {
        startEncoder();
        _encoder.stop();
    }
    {
        // Opens the same slave path, which the fixture's encoder has released by now. The scope's
        // end destroys it while it runs, and without a logger.
        LoledProMarkEncoder running(proMark(_pty.slavePath()), nullptr);
        ASSERT_TRUE(running.start());
        EXPECT_TRUE(running.isRunning());
    }
}

TEST(ProMarkStart, FailuresAreLoggedAndReturnFalse) {
    // Each path fails one step later: before opening, on opening, and, as /dev/null opens but is
    // no terminal, on reading the terminal settings.
    const std::pair<std::string, std::string> cases[] = {
        {"", "LoledProMarkEncoder::Start: ttyPath is empty"},
        {"/nonexistent/ttyACM9",
         "LoledProMarkEncoder: failed to open serial port /nonexistent/ttyACM9: No such file or directory"},
        {"/dev/null", "LoledProMarkEncoder: tcgetattr failed: Inappropriate ioctl for device"},
    };
    for (const auto& [path, message] : cases) {
        RecordingLogger log;
        LoledProMarkEncoder encoder(proMark(path), log.logger());
        EXPECT_FALSE(encoder.start()) << path;
        EXPECT_FALSE(encoder.isRunning());
        EXPECT_EQ(log.count(spdlog::level::err, message), 1u) << path;

        // The same failures without a logger, where the messages have nowhere to go.
        LoledProMarkEncoder silent(proMark(path), nullptr);
        EXPECT_FALSE(silent.start());
    }
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::LoledProMark
