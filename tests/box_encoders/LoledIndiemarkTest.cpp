/*
 * Tests the Indiemark encoder against a fake HID device: decoding input reports, merging changed
 * settings into output reports, ending on errors, restarting, finding the device path and moving.
 * A Rig joins a recording logger, the fake and the encoder; the test feeds reports into the fake,
 * and the encoder's own I/O thread reads them and writes its answers. Since that thread runs on
 * its own, the tests wait with eventually for an effect, or let a number of reads pass before they
 * check that nothing happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "FakeHidDevice.h"
#include "RecordingLogger.h"
#include "encoders/LoledIndiemark.h"
#include "kestrovanix/testsupport/AllocationCounter.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace Kestrovanix::LensEncoderWrapper::Indiemark {
namespace {

using Common::EncoderType;
using Common::IUsbDeviceInfo;
using Common::TransportType;
using Report = Testing::FakeHidDevice::Report;
using ::testing::ElementsAre;
using Testing::FakeHidDevice;
using Testing::RecordingLogger;

// Camera 3 and slot 5 share the first byte as high and low half. In the flags 0xA0, bit 0x80 is
// LED flashing, 0x40 the zero bit (clear here) and 0x20 blackout. The position follows with the
// high byte first: 0x12 * 256 + 0x34 = 4660.
const Report input{0x35, 0xA0, 0x12, 0x34};
const std::string readError = "LoledIndiemark::ioThreadLoop: error reading from device: ";

IUsbDeviceInfo indiemark(const std::wstring& serial) {
    IUsbDeviceInfo info;
    info.vid = 0x04B4;
    info.pid = 0x8051;
    info.serialNumber = serial;
    info.encoderType = EncoderType::Indiemark;
    info.transportType = TransportType::Hid;
    info.modelName = "Indiemark 1";
    return info;
}

// Gives nullopt both without a state and for a state without a single value.
std::optional<int> valueOf(const LoledIndiemark& encoder) {
    const auto state = encoder.getLastState();
    return state ? state->getSingleValue() : std::nullopt;
}

// An encoder on a fake device with one interface.
struct Rig {
    // The default serial number matches the default interface, so start finds a path; tests of
    // failures pass one that does not match.
    explicit Rig(const IUsbDeviceInfo& info = indiemark(L"IM1"),
                 std::vector<FakeHidDevice::Interface> interfaces = {{"/dev/hidraw7", L"IM1"}})
        : device(0x04B4, 0x8051, std::move(interfaces)), encoder(info, log.logger(), device.ops()) {}

    // Started, with the first input report decoded.
    void startWithInput() {
        ASSERT_TRUE(encoder.start());
        device.sendInputReport(input);
        // A fatal assertion in this helper leaves the helper alone, and the calling test goes on.
        // Waiting for the state matters because output reports are built on the last input.
        ASSERT_TRUE(KxTest::eventually([&] { return encoder.getLastState() != nullptr; }));
    }
    bool reportsWritten(std::size_t count) const {
        return KxTest::eventually([&] { return device.writtenReports().size() >= count; });
    }
    // Lets the I/O thread make some more passes.
    void letReadsPass(std::size_t count) const {
        // Reads are counted as they begin: from 5 reads and a count of 10 this waits until the
        // 15th has begun, so the ones before it have ended.
        const std::size_t target = device.readCount() + count;
        ASSERT_TRUE(KxTest::eventually([&] { return device.readCount() >= target; }));
    }

    // The encoder is declared last and so destroyed first, while the device and the logger it uses
    // still exist.
    RecordingLogger log;
    FakeHidDevice device;
    LoledIndiemark encoder;
};

TEST(Indiemark, DecodesInputReports) {
    Rig rig;
    rig.startWithInput();
    EXPECT_EQ(rig.device.openedPath(), "/dev/hidraw7");
    EXPECT_FALSE(rig.encoder.doesProvideMultipleValues());
    EXPECT_EQ(rig.encoder.getDeviceIdentifier(), "Indiemark 1 (S/N: IM1)");

    const auto reading = rig.encoder.getLastState();
    // Points into the object owned by reading, which must stay alive for the checks below.
    const auto* state = dynamic_cast<const LoledIndiemark::State*>(reading.get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->cameraId, 3);
    EXPECT_EQ(state->encoderSlot, 5);
    EXPECT_TRUE(state->ledFlashing);
    EXPECT_FALSE(state->zeroBit);
    EXPECT_TRUE(state->blackout);
    EXPECT_EQ(state->position, 4660);
    EXPECT_EQ(state->rawIdSlot, 0x35);
    EXPECT_EQ(state->rawFlags, 0xA0);
    EXPECT_EQ(state->getSingleValue(), 4660);
    EXPECT_EQ(state->getZoomValue(), std::nullopt);
    EXPECT_EQ(state->getFocusValue(), std::nullopt);
    EXPECT_EQ(state->getIrisValue(), std::nullopt);

    // The position is unsigned: 0xFFFE reads as 65534, not as -2.
    rig.device.sendInputReport({0x00, 0x00, 0xFF, 0xFE});
    EXPECT_TRUE(KxTest::eventually([&] { return valueOf(rig.encoder) == 0xFFFE; }));
    // Input alone triggers no output; a report is written after a setter was called.
    EXPECT_TRUE(rig.device.writtenReports().empty());
    // The same reading as the sender takes it for every packet.
    std::optional<Common::EncoderValues> values;
    // Reading the values must not touch the heap, unlike getLastState, which hands out an object.
    EXPECT_EQ(KxTest::allocationsOf([&] { values = rig.encoder.getLastValues(); }), 0u);
    EXPECT_EQ(values, (Common::EncoderValues{0xFFFE, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(Indiemark, EachChangeGivesItsOutputReport) {
    // An output report is a leading 0x00, then the camera and slot byte, the flags and the
    // position. A byte in which nothing was set is sent as 0xFF, while the position is repeated
    // from the input. A change within a byte keeps its other parts: slot 2 with camera 3 gives
    // 0x32, and the zero bit turns 0xA0 into 0xE0.
    const std::pair<std::function<void(LoledIndiemark&)>, Report> cases[] = {
        {[](LoledIndiemark& e) { e.setPosition(0x0100); }, {0x00, 0xFF, 0xFF, 0x01, 0x00}},
        {[](LoledIndiemark& e) { e.setZeroBit(true); }, {0x00, 0xFF, 0xE0, 0x12, 0x34}},
        {[](LoledIndiemark& e) { e.setEncoderSlot(2); }, {0x00, 0x32, 0xFF, 0x12, 0x34}},
        {[](LoledIndiemark& e) { e.setCameraId(7); }, {0x00, 0x75, 0xFF, 0x12, 0x34}},
        {[](LoledIndiemark& e) { e.setAssignment(1, 15); }, {0x00, 0x1F, 0xFF, 0x12, 0x34}},
        {[](LoledIndiemark& e) { e.setLedFlashing(false); }, {0x00, 0xFF, 0x20, 0x12, 0x34}},
        {[](LoledIndiemark& e) { e.setBlackout(false); }, {0x00, 0xFF, 0x80, 0x12, 0x34}},
    };
    // Each case needs a fresh encoder, because values once set are sent again in later reports.
    for (const auto& [change, expected] : cases) {
        Rig rig;
        rig.startWithInput();
        change(rig.encoder);
        ASSERT_TRUE(rig.reportsWritten(1));
        EXPECT_EQ(rig.device.writtenReports().front(), expected);
    }
}

TEST(Indiemark, CameraIdsAndSlotsAboveFifteenAreDropped) {
    Rig rig;
    rig.startWithInput();
    rig.encoder.setCameraId(16);
    rig.encoder.setEncoderSlot(16);
    // One number out of range drops the whole assignment, so the valid 3 is not sent either.
    rig.encoder.setAssignment(3, 16);
    rig.encoder.setAssignment(16, 3);
    // Gives the I/O thread time to send a report, so that an empty list means something.
    rig.letReadsPass(20);
    EXPECT_TRUE(rig.device.writtenReports().empty());
}

TEST(Indiemark, LaterChangesResendEverySetValue) {
    Rig rig;
    rig.startWithInput();
    rig.encoder.setPosition(0x0100);
    // Waiting for each report before the next change keeps the changes from being merged into one.
    ASSERT_TRUE(rig.reportsWritten(1));
    rig.encoder.setZeroBit(true);
    ASSERT_TRUE(rig.reportsWritten(2));
    rig.encoder.setCameraId(2);
    ASSERT_TRUE(rig.reportsWritten(3));
    // The second report still holds the position 0x0100 set earlier rather than 0x1234 from the
    // input. The third adds camera 2 to slot 5 from the input, which gives 0x25, and keeps the
    // flags 0xE0.
    EXPECT_THAT(rig.device.writtenReports(),
                ElementsAre(Report{0x00, 0xFF, 0xFF, 0x01, 0x00}, Report{0x00, 0xFF, 0xE0, 0x01, 0x00},
                            Report{0x00, 0x25, 0xE0, 0x01, 0x00}));
}

TEST(Indiemark, NothingIsWrittenBeforeTheFirstInputAndChangesGoTogether) {
    Rig rig;
    ASSERT_TRUE(rig.encoder.start());
    rig.encoder.setPosition(0x0100);
    rig.encoder.setZeroBit(true);
    rig.encoder.setEncoderSlot(2);
    // Without an input the camera and flags to combine with the changes are unknown, so the
    // changes must wait.
    rig.letReadsPass(10);
    EXPECT_EQ(rig.encoder.getLastState(), nullptr);
    EXPECT_TRUE(rig.device.writtenReports().empty());

    rig.device.sendInputReport(input);
    ASSERT_TRUE(rig.reportsWritten(1));
    // Further inputs must not repeat the report: the changes were sent once and nothing new was
    // set.
    for (int i = 0; i < 3; ++i) rig.device.sendInputReport(input);
    rig.letReadsPass(10);
    // Slot 2 joins camera 3 from the input as 0x32, the zero bit makes 0xE0 of 0xA0, and all three
    // changes share one report.
    EXPECT_THAT(rig.device.writtenReports(), ElementsAre(Report{0x00, 0x32, 0xE0, 0x01, 0x00}));
}

TEST(Indiemark, ChangeMadeWhileAReportIsWrittenIsSentNext) {
    Rig rig;
    std::atomic<bool> changed{false};
    // Runs on the encoder's I/O thread while it is still inside the write. The exchange limits the
    // change to the first report; otherwise each write would cause the next one.
    rig.device.onWrite([&] {
        if (!changed.exchange(true)) rig.encoder.setPosition(0x0200);
    });
    rig.startWithInput();
    rig.encoder.setZeroBit(true);
    ASSERT_TRUE(rig.reportsWritten(2));
    // A change that arrives during a write must stay pending when that write ends, so the second
    // report carries the new position as well as the zero bit.
    EXPECT_EQ(rig.device.writtenReports()[1], (Report{0x00, 0xFF, 0xE0, 0x02, 0x00}));
}

TEST(Indiemark, ReadAndWriteErrorsEndTheThread) {
    struct Case {
        bool failWrite;
        std::optional<std::wstring> error;
        std::string message;
    };
    const Case cases[] = {
        {false, L"device gone", readError + "device gone"},
        {false, std::nullopt, readError + "unknown error"},
        {false, L"\u0141ost", readError + "Aost"},  // each character cut to its low byte
        {true, L"broken pipe", "LoledIndiemark::ioThreadLoop: error writing to device: broken pipe"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.startWithInput();
        if (c.failWrite) {
            rig.device.failWrites(c.error);
            // A write failure shows up when something is written, so a change has to be pending.
            rig.encoder.setPosition(1);
        } else {
            rig.device.failReads(c.error);
        }
        EXPECT_TRUE(KxTest::eventually([&] { return !rig.encoder.isRunning(); })) << c.message;
        // Checked as soon as isRunning turns false, so the thread must log its error before it
        // reports itself ended.
        EXPECT_EQ(rig.log.count(spdlog::level::err, c.message), 1u) << c.message;
        EXPECT_TRUE(rig.device.isOpen());  // until stop or destruction
        EXPECT_NE(rig.encoder.getLastState(), nullptr);
    }
}

TEST(Indiemark, StartsAgainAfterItsThreadEnded) {
    Rig rig;
    rig.startWithInput();
    rig.device.failReads(L"gone");
    ASSERT_TRUE(KxTest::eventually([&] { return !rig.encoder.isRunning(); }));
    // This does not lift the failure: reads go on failing, now with a null text. The checks below
    // still hold, because an ended thread leaves the device open.
    rig.device.failReads(std::nullopt);
    // No stop in between: start joins the ended thread and closes the device before reopening.
    EXPECT_TRUE(rig.encoder.start());
    // The fake refuses to open a device that is already open, so a successful start also shows
    // that the old handle was closed.
    EXPECT_EQ(rig.device.closeCount(), 1);
    EXPECT_TRUE(rig.device.isOpen());
}

TEST(Indiemark, StopKeepsTheStateAndStartForgetsIt) {
    Rig rig;
    rig.startWithInput();
    rig.encoder.stop();
    EXPECT_FALSE(rig.encoder.isRunning());
    EXPECT_EQ(rig.device.closeCount(), 1);
    EXPECT_EQ(valueOf(rig.encoder), 0x1234);
    EXPECT_TRUE(rig.encoder.start());
    // No new report was queued, so a state seen here could only be the old one.
    EXPECT_EQ(rig.encoder.getLastState(), nullptr);
    EXPECT_TRUE(rig.encoder.start());  // already running
}

TEST(Indiemark, StartFailures) {
    IUsbDeviceInfo serial = indiemark(L"IM1");
    serial.transportType = TransportType::Serial;
    struct Case {
        IUsbDeviceInfo info;
        bool openFails;
        std::string message;
    };
    // The three cases stop at successive steps: the transport check, the search for the path, and
    // the open. The second fails because the Rig's one interface has serial number IM1, not ZZ.
    const Case cases[] = {
        {serial, false, "LoledIndiemark::start: device transport is not HID"},
        {indiemark(L"ZZ"), false, "LoledIndiemark::start: failed to resolve HID path for Indiemark 1 (S/N: ZZ)"},
        {indiemark(L"IM1"), true, "LoledIndiemark::start: failed to open HID path: /dev/hidraw7"},
    };
    for (const Case& c : cases) {
        Rig rig(c.info);
        if (c.openFails) rig.device.failOpen();
        EXPECT_FALSE(rig.encoder.start()) << c.message;
        EXPECT_FALSE(rig.encoder.isRunning());
        EXPECT_EQ(rig.log.count(spdlog::level::err, c.message), 1u) << c.message;
        EXPECT_FALSE(rig.device.isOpen());
        // The list from the enumeration must be freed on the failing ways out too.
        EXPECT_EQ(rig.device.liveEnumerations(), 0);
    }
}

TEST(Indiemark, PathResolutionBySerialNumber) {
    FakeHidDevice device(0x04B4, 0x8051,
                         {{std::nullopt, L"A"}, {"p1", std::nullopt}, {"p2", L"B"}, {"p3", L"A"}, {"p4", L"C"}});
    // Without a serial number the first interface that has a path wins, so p1 is taken although
    // one without a path comes before it. For A the first match lacks a path and is passed over,
    // leaving p3. An unknown serial number gives an empty path.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", "p1"}, {L"A", "p3"}, {L"B", "p2"}, {L"C", "p4"}, {L"D", ""}};
    for (const auto& [serial, path] : cases) {
        EXPECT_EQ(LoledIndiemark::resolveHidPath(indiemark(serial), device.ops()), path);
        EXPECT_EQ(device.liveEnumerations(), 0);
    }
    IUsbDeviceInfo other = indiemark(L"");
    // The fake enumerates nothing for another product, so the list is null.
    other.pid = 0x8052;
    EXPECT_EQ(LoledIndiemark::resolveHidPath(other, device.ops()), "");

    // A device without serial number opens the first enumerated interface.
    Rig rig(indiemark(L""), {{"first", L"X"}, {"second", std::nullopt}});
    ASSERT_TRUE(rig.encoder.start());
    EXPECT_EQ(rig.device.openedPath(), "first");
}

TEST(Indiemark, MoveConstructionTakesDeviceAndStateButNoLogger) {
    Rig rig;
    rig.startWithInput();
    // Ends the thread without a stop, so the encoder is moved while it still holds the open
    // device.
    rig.device.failReads(L"gone");
    ASSERT_TRUE(KxTest::eventually([&] { return !rig.encoder.isRunning(); }));

    LoledIndiemark moved(std::move(rig.encoder));
    EXPECT_FALSE(moved.isRunning());
    EXPECT_EQ(valueOf(moved), 0x1234);
    EXPECT_EQ(moved.getDeviceIdentifier(), "Indiemark 1 (S/N: IM1)");
    EXPECT_EQ(rig.encoder.getLastState(), nullptr);
    EXPECT_FALSE(rig.encoder.isRunning());

    rig.encoder.stop();  // the source holds no device any more
    // The stop on the source must not close the handle, which now belongs to the moved encoder;
    // its own stop below does.
    EXPECT_EQ(rig.device.closeCount(), 0);
    moved.stop();
    EXPECT_EQ(rig.device.closeCount(), 1);

    // The moved encoder logs nothing of its own failure.
    ASSERT_TRUE(moved.start());
    ASSERT_TRUE(KxTest::eventually([&] { return !moved.isRunning(); }));
    // The one entry is from the original encoder; the second failure, after the move, adds none.
    EXPECT_EQ(rig.log.count(readError + "gone"), 1u);
}

TEST(Indiemark, MoveAssignmentStopsTheTargetAndKeepsItsLogger) {
    // Declared before the target, whose encoder ends up on this device and must be destroyed
    // before it.
    Rig source;
    source.startWithInput();
    source.encoder.stop();
    source.encoder.setPosition(0x0042);
    Rig target(indiemark(L"IM2"), {{"/dev/hidraw8", L"IM2"}});
    target.startWithInput();

    target.encoder = std::move(source.encoder);
    EXPECT_FALSE(target.encoder.isRunning());
    // The assignment closed the target's former device, which nothing would refer to afterwards.
    EXPECT_FALSE(target.device.isOpen());
    // Both encoders had read the same position, so the identifier checked next is what tells the
    // source's data from the target's.
    EXPECT_EQ(valueOf(target.encoder), 0x1234);
    EXPECT_EQ(target.encoder.getDeviceIdentifier(), "Indiemark 1 (S/N: IM1)");
    EXPECT_EQ(source.encoder.getLastState(), nullptr);

    // Now on the source's device, through the target's logger.
    source.device.failReads(L"gone");
    ASSERT_TRUE(target.encoder.start());
    EXPECT_TRUE(source.device.isOpen());
    ASSERT_TRUE(KxTest::eventually([&] { return !target.encoder.isRunning(); }));
    EXPECT_EQ(target.log.count(readError + "gone"), 1u);
    EXPECT_EQ(source.log.count(readError + "gone"), 0u);
}

TEST(Indiemark, MovingARunningEncoderEndsItsThreadFirst) {
    Rig rig;
    rig.startWithInput();
    LoledIndiemark moved(std::move(rig.encoder));
    EXPECT_FALSE(moved.isRunning());
    EXPECT_FALSE(rig.encoder.isRunning());
    EXPECT_EQ(valueOf(moved), 0x1234);
    // A move leaves the new encoder stopped even if the source was running, so it has to be
    // started again.
    ASSERT_TRUE(moved.start());
    rig.device.sendInputReport({0x00, 0x00, 0x00, 0x07});
    EXPECT_TRUE(KxTest::eventually([&] { return valueOf(moved) == 7; }));
}

TEST(Indiemark, StateIsReadSafelyWhileReportsFlow) {
    Rig rig;
    rig.startWithInput();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto value = valueOf(rig.encoder);
            EXPECT_TRUE(value.has_value());
        }
    });
    std::thread changer([&] {
        // The position wraps from 65535 back to 0, which is harmless here as the values are not
        // compared.
        for (std::uint16_t position = 0; !done; ++position) rig.encoder.setPosition(position);
    });
    constexpr int reports = 50;
    // The count must stay below 256 because it goes into the low byte alone. Reports are read in
    // order, so position 50 means that all of them were taken.
    for (int i = 1; i <= reports; ++i) rig.device.sendInputReport({0x35, 0xA0, 0x00, static_cast<std::uint8_t>(i)});
    // Not a fatal assertion: returning here would destroy two joinable threads, which ends the
    // program.
    EXPECT_TRUE(KxTest::eventually([&] { return valueOf(rig.encoder) == reports; }));
    // Must come before the joins, as both loops run until they see it.
    done = true;
    reader.join();
    changer.join();
    EXPECT_TRUE(rig.encoder.isRunning());
    EXPECT_FALSE(rig.device.writtenReports().empty());
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::Indiemark
