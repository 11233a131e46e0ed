/*
 * Drives the frame codec and request methods of a serial lens adapter protocol, with the test
 * itself answering as the adapter. Static decoders are checked on plain byte strings, while the
 * port tests push bytes through a pseudo-terminal, so SerialTransport reads and writes a real tty.
 * An answer is mostly written before the request that wants it: the pseudo-terminal holds it until
 * the read, which lets one thread play both sides. What the protocol sent is then collected from
 * the master and compared byte for byte. The search tests build a fake sysfs tree and look up the
 * tty name in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <kestrovanix/testsupport/Eventually.h>

#include "FakeUsbSysfs.h"
#include "PseudoTerminal.h"
#include "encoders/CanonRfPzaProtocol.h"
#include "encoders/LinuxTtyLocator.h"
#include "encoders/SerialTransport.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {
namespace {

using namespace std::chrono_literals;
using Frame = CanonRfPzaProtocol::Frame;
using Testing::FakeUsbSysfs;
using Testing::PseudoTerminal;

// Copies the string by its length, so zero bytes survive. A literal holding \x00 must therefore be
// passed as std::string with an explicit size, or it would end at the first zero.
Frame bytes(const std::string& text) {
    return Frame(text.begin(), text.end());
}

std::string text(const Frame& frame) {
    return std::string(frame.begin(), frame.end());
}

template <typename Call>
std::string errorOf(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(CanonRfPzaDecoding, TypeBValuesTakeOnlyTheLowTwoBitsOfTheFirstGroup) {
    // The three data bytes carry 2, 7 and 7 bits. In the second case 03 00 01 gives 3 << 14 =
    // 0xC000, plus 0 << 7, plus 1, hence 0xC001. In the first, 7F contributes just its low two
    // bits, so the result still fits 16 bits.
    EXPECT_EQ(CanonRfPzaProtocol::decodeTypeB16(bytes("\x94\xC1\x7F\x7F\x7F\xBF")), 0xFFFF);
    EXPECT_EQ(CanonRfPzaProtocol::decodeTypeB16(bytes(std::string("\x94\xC1\x03\x00\x01\xBF", 6))), 0xC001);
}

TEST(CanonRfPzaDecoding, OneByteInTwoHalves) {
    // Bit 0 of the first half becomes bit 7 and the second half gives the low seven bits: 01 42 is
    // 0x80 + 0x42 = 0xC2. In the last case bit 0 of 02 is clear and FF is masked to 7F.
    EXPECT_EQ(CanonRfPzaProtocol::decodeTypeCOneByte(0x01, 0x42), 0xC2);
    EXPECT_EQ(CanonRfPzaProtocol::decodeTypeCOneByte(0x00, 0x41), 0x41);
    EXPECT_EQ(CanonRfPzaProtocol::decodeTypeCOneByte(0x02, 0xFF), 0x7F);
}

TEST(CanonRfPzaDecoding, IeTableAndHexRendering) {
    EXPECT_EQ(CanonRfPzaProtocol::decodeIe(0), 1);
    EXPECT_EQ(CanonRfPzaProtocol::decodeIe(10), 6);
    EXPECT_EQ(CanonRfPzaProtocol::decodeIe(11), 0);
    EXPECT_EQ(frameToHex(bytes("\x80\x0C\xBF")), "80 0C BF");
    EXPECT_EQ(frameToHex({}), "");
}

// The port is the pseudo-terminal's slave; the test plays the adapter on the master.
class CanonRfPzaPort : public ::testing::Test {
protected:
    void SetUp() override { transport.openPort(pty.slavePath()); }

    // What the protocol wrote, once all of it has arrived.
    std::string sent(std::size_t size) {
        // One read may return just part of a frame, so pieces are joined until the size is
        // reached. An empty read ends the loop early, and the short result then fails the caller's
        // comparison instead of hanging the test.
        std::string all;
        while (all.size() < size) {
            const std::string more = pty.read(2s);
            if (more.empty()) break;
            all += more;
        }
        return all;
    }

    // Declaration order matters: the protocol is built from the transport, and destruction runs
    // backwards, so the port goes before the pseudo-terminal it is open on.
    PseudoTerminal pty;
    SerialTransport transport;
    CanonRfPzaProtocol protocol{transport};
};

TEST_F(CanonRfPzaPort, OpensAndCloses) {
    EXPECT_TRUE(transport.isOpen());
    EXPECT_EQ(transport.path(), pty.slavePath());
    transport.closePort();
    EXPECT_FALSE(transport.isOpen());
    EXPECT_EQ(transport.path(), "");
}

TEST_F(CanonRfPzaPort, OpenFailureNamesTheCall) {
    const auto failure = errorOf([&] { transport.openPort("/nonexistent/ttyACM9"); });
    // The expected text is built by the same library call, since the wording of ENOENT belongs to
    // the platform. SetUp had already opened a port, so the next check also shows that a failed
    // open does not leave the earlier one open.
    EXPECT_EQ(failure, std::system_error(ENOENT, std::generic_category(), "open").what());
    EXPECT_FALSE(transport.isOpen());
}

TEST_F(CanonRfPzaPort, SlowBytesCompleteAFrameBeforeItsDeadline) {
    // Six bytes with 10 ms between them take about 60 ms, far below the 5 s deadline, so the read
    // has to keep collecting until BF arrives.
    std::thread adapter([&] {
        for (char c : std::string("\x94\xC1\x01\x02\x03\xBF")) {
            pty.write(std::string(1, c));
            std::this_thread::sleep_for(10ms);
        }
    });
    // EXPECT rather than ASSERT: an early return here would skip the join, and destroying a
    // joinable std::thread ends the process.
    EXPECT_EQ(text(transport.readFrame(5s)), "\x94\xC1\x01\x02\x03\xBF");
    adapter.join();
}

TEST_F(CanonRfPzaPort, LateBytesBeginTheNextRead) {
    const std::string early = "\x94\xC1\x01";
    pty.write(early);
    // Waits until the three bytes can be read, so the 30 ms read that follows finds a started
    // frame without its closing BF, not an empty port.
    ASSERT_TRUE(KxTest::eventually([&] { return pty.waiting() == early.size(); }));
    EXPECT_EQ(errorOf([&] { transport.readFrame(30ms); }), "read timeout");
    // What the timed-out read took is gone. On a loaded machine it may end before it took every
    // byte: those left begin the next frame.
    const std::size_t left = pty.waiting();
    pty.write("\x02\x03\xBF");
    // With left = 0 the substring is empty and the frame is 02 03 BF. With left = 1 it starts at
    // index 2, so 01 comes first.
    EXPECT_EQ(text(transport.readFrame(5s)), early.substr(early.size() - left) + "\x02\x03\xBF");
}

TEST_F(CanonRfPzaPort, RequestsSendTheirFrames) {
    // The Type-B value 0xC001 goes out as 03 00 01, the reverse of the decoding above. A Type-C
    // frame with no data still carries its count, the 00 before BF.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { protocol.sendControllerCommand(); }, "\x80\xC6\xBF"},
        {[&] { protocol.sendTypeB(0x86, 0xC0, 0xC001); }, std::string("\x86\xC0\x03\x00\x01\xBF", 6)},
        {[&] { protocol.sendTypeC(0x85, 0x02, 0x01, 0x00, {}); }, std::string("\xBE\x85\x02\x01\x00\x00\xBF", 7)},
    };
    for (const auto& [send, frame] : cases) {
        send();
        EXPECT_EQ(sent(frame.size()), frame);
    }
}

TEST_F(CanonRfPzaPort, Data16RequestReturnsItsValue) {
    pty.write("\x94\xC3\x7F\x7F\x7F\xBF");
    EXPECT_EQ(protocol.requestData16(0xC3, 2s), 0xFFFF);
    EXPECT_EQ(sent(3), "\x94\xC3\xBF");
}

TEST_F(CanonRfPzaPort, UnexpectedFrameIsSkippedUntilTheTimeOut) {
    pty.write("\x94\xC3\x01\x02\x03\xBF");
    ::testing::internal::CaptureStderr();
    const auto failure = errorOf([&] { protocol.readExpectedTypeB(0x94, 0xC1, 300ms); });
    // Printing 255 checks the stream's state: had the hex format of the diagnostic stuck to
    // std::cerr, this would read "ff".
    std::cerr << 255 << "\n";
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, "read timeout");
    EXPECT_EQ(diagnostics, "Skipping unexpected frame while waiting Type-B 94 c3: 94 C3 01 02 03 BF\n255\n");
}

TEST_F(CanonRfPzaPort, ExpectedFrameAfterUnexpectedOnes) {
    ::testing::internal::CaptureStderr();
    // Both frames arrive in one write, so the reader must stop at the first BF and keep the rest.
    // The diagnostic names the bytes received, 80 c7, not those awaited.
    pty.write("\x80\xC7\xBF\x80\xC6\xBF");
    EXPECT_EQ(text(protocol.readExpectedTypeA(0x80, 0xC6, 2s)), "\x80\xC6\xBF");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Skipping unexpected frame while waiting Type-A 80 c7: 80 C7 BF\n");
    ::testing::internal::CaptureStderr();
    // A lone BF counts as a frame of one byte, and the diagnostic must cope with the missing
    // second byte.
    pty.write("\xBF\x80\xC6\xBF");
    EXPECT_EQ(text(protocol.readExpectedTypeA(0x80, 0xC6, 2s)), "\x80\xC6\xBF");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Skipping unexpected frame while waiting Type-A bf: BF\n");
}

TEST_F(CanonRfPzaPort, InitializationCheckIsFalseWithoutItsAnswer) {
    pty.write(std::string("\x86\xC0\x00\x00\x00\xBF", 6));
    EXPECT_TRUE(protocol.checkInitializationComplete(2s));
    // No answer is left for the second call, so its time-out comes back as false, not as an
    // exception. The 12 bytes below prove that the request was still sent.
    EXPECT_FALSE(protocol.checkInitializationComplete(20ms));
    EXPECT_EQ(sent(12), std::string("\x86\xC0\x00\x00\x00\xBF\x86\xC0\x00\x00\x00\xBF", 12));
}

TEST_F(CanonRfPzaPort, LensName) {
    // The count 04 covers two characters of two halves each: 00 41 is 'A' and 01 42 is 0xC2.
    pty.write(std::string("\xBE\x80\x81\x00\x00\x04\x00\x41\x01\x42\xBF", 11));
    EXPECT_EQ(protocol.requestLensName(2s), "A\xC2");
    EXPECT_EQ(sent(7), std::string("\xBE\x80\x81\x00\x00\x00\xBF", 7));
}

TEST_F(CanonRfPzaPort, MalformedAnswersAreRejected) {
    // In order: a count of 5 over four data bytes, a wrong third byte, two Type-A answers one byte
    // too long, and 01 where 02 is due. Each must fail with its own message; a frame merely
    // skipped would end in "read timeout".
    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases{
        {std::string("\xBE\x80\x81\x00\x00\x05\x00\x41\x01\x42\xBF", 11), [&] { protocol.requestLensName(2s); },
         "invalid lens name frame size"},
        {std::string("\xBE\x80\x82\x00\x00\x00\xBF", 7), [&] { protocol.requestLensName(2s); },
         "invalid lens name response"},
        {std::string("\x9B\xC2\x00\xBF", 4), [&] { protocol.requestIsState(2s); }, "unexpected Type-A response"},
        {std::string("\x80\xC1\x00\xBF", 4), [&] { protocol.readExpectedTypeAAnySubcmd(0x80, 2s); },
         "unexpected Type-A response"},
        {std::string("\xBE\x85\x01\x01\x00\x02\x01\x00\xBF", 9), [&] { protocol.requestControlSource(2, 2s); },
         "invalid control source response"},
    };
    for (const auto& [answer, request, failure] : cases) {
        pty.write(answer);
        EXPECT_EQ(errorOf(request), failure) << frameToHex(bytes(answer));
    }
}

TEST_F(CanonRfPzaPort, StateAndControlSource) {
    pty.write("\x9B\xC2\xBF\x9B\xC3\xBF\x9B\xC0\xBF");
    EXPECT_EQ(protocol.requestIsState(2s), 2);
    EXPECT_EQ(protocol.requestIsState(2s), 1);
    EXPECT_EQ(protocol.requestIsState(2s), 0);
    // d = 0xDF: bit 7 set (so the first value is false), bit 5 unused.
    pty.write(std::string("\xBE\x85\x02\x01\x00\x02\x01\x5F\xBF", 9));
    const std::array<bool, 7> expected{false, true, true, true, true, true, true};
    EXPECT_EQ(protocol.requestControlSource(2, 2s), expected);
    // 00 20 sets just the unused bit 5: bit 7 is clear, so the first value turns true, and the
    // other six are false.
    pty.write(std::string("\xBE\x85\x02\x01\x00\x02\x00\x20\xBF", 9));
    const std::array<bool, 7> none{true, false, false, false, false, false, false};
    EXPECT_EQ(protocol.requestControlSource(2, 2s), none);
}

TEST(CanonTtySearch, MatchesIdsWithoutRegardToCaseAndNoSerialTest) {
    FakeUsbSysfs sysfs;
    // A device with other ids and a tty of its own, so a search that ignored the ids could return
    // ttyACM0.
    sysfs.addDevice("1-1", "0483", "5740");
    sysfs.addFile("1-1", "1-1:1.0/ttyACM0");
    sysfs.addDevice("1-2", "04A9", "331B", "S1");
    sysfs.addFile("1-2", "1-2:1.0/ttyACM3");
    EXPECT_EQ(LinuxTtyLocator::findCanonTty(0x04A9, 0x331B, sysfs.root()), "/dev/ttyACM3");
}

TEST(CanonTtySearch, TtyFolderAndMissingPorts) {
    FakeUsbSysfs sysfs;
    sysfs.addDevice("1-1", "04a9", "331b");
    sysfs.addFolder("1-1", "1-1:1.0");
    EXPECT_EQ(LinuxTtyLocator::findCanonTty(0x04A9, 0x331B, sysfs.root()), std::nullopt);
    // The first match has an interface but no tty. The search has to go past it to 2-1, whose tty
    // lies one folder deeper, under tty/.
    sysfs.addDevice("2-1", "04a9", "331b");
    sysfs.addFile("2-1", "2-1:1.0/tty/ttyGS1/dev", "188:1");
    EXPECT_EQ(LinuxTtyLocator::findCanonTty(0x04A9, 0x331B, sysfs.root()), "/dev/ttyGS1");
    EXPECT_EQ(LinuxTtyLocator::findCanonTty(0x04A9, 0x331B, sysfs.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
