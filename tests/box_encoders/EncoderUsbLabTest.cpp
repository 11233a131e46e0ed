// Runs inside the USB lab VM (see run_lab.sh) against two gadgets: acm0, a CDC-ACM device with
// the ProMark's ids and the serial number PM0001, and hid0, a HID device with the first
// Indiemark's ids (4-byte input and output reports). A second boot adds acm1, a CDC-ACM device
// with the Canon RF PZA adapter's ids whose device program (canon_adapter.py) plays the adapter;
// the Canon and encoder manager cases run only there. Outside the lab these cases skip. The
// tests of one boot share it and run in order.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../box_provider/ProviderFixture.h"
#include "RecordingLogger.h"
#include "encoders/CanonRfPzaClient.h"
#include "encoders/EncoderManager.h"
#include "encoders/LinuxTtyLocator.h"
#include "encoders/LoledIndiemark.h"
#include "encoders/LoledProMarkEncoder.h"
#include "encoders/UsbDiscovery.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace Kestrovanix::LensEncoderWrapper::UsbLab {
namespace {

using Common::EncoderType;
using Common::IUsbDeviceInfo;
using Common::TransportType;
using Indiemark::LoledIndiemark;
using LoledProMark::LoledProMarkEncoder;
using Records = std::vector<std::shared_ptr<IUsbDeviceInfo>>;

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same, which the lab checks below rely on.
std::string environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// ASSERT needs a function returning void and leaves just this one, so after a failed command the
// calling test goes on, already marked as failed.
void gadget(const std::string& arguments) {
    const std::string command = environment("USBLAB_GADGET") + " " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

using KxTest::eventually;

// std::stoi stops after the digits, so a line end in the sysfs file does no harm. A file that
// cannot be read makes value() throw, which fails the test.
int sysfsNumber(const std::string& gadgetName, const std::string& attribute) {
    return std::stoi(Common::readTextFile(environment("USBLAB_" + gadgetName + "_SYSFS") + "/" + attribute).value());
}

// Both encoders listed, with their ports: the ProMark's tty comes a little after the device.
Records bothEncoders() {
    Records records;
    // The result of the wait is dropped: after a time-out the last list is returned as it is.
    // Callers must therefore assert the size before they index it. The size is also tested first
    // here, before records[1] is touched.
    eventually([&] {
        records = Common::enumerateUsbDevices();
        return records.size() == 2 && !records[1]->ttyPath.empty();
    });
    return records;
}

// Before the first reading there is no state at all. Mapping that to an empty optional lets a
// waiting test compare with a number straight away.
std::optional<int> valueOf(const Common::ILensEncoder& encoder) {
    const auto state = encoder.getLastState();
    return state ? state->getSingleValue() : std::nullopt;
}

// The device side of a gadget: /dev/ttyGS0 or /dev/hidg0.
class GadgetNode {
public:
    explicit GadgetNode(const std::string& gadgetName)
        : _fd(::open(environment("USBLAB_" + gadgetName + "_GADGET_NODE").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        // Throwing from the constructor means the destructor will not run, which is fine because
        // no descriptor was opened.
        if (_fd < 0) throw std::runtime_error("cannot open the gadget node of " + gadgetName);
        termios attributes{};
        // Succeeds for a tty alone, so the HID node is left as it is. Raw mode keeps the line
        // discipline from echoing or translating bytes, such as turning a carriage return into a
        // newline.
        if (tcgetattr(_fd, &attributes) == 0) {
            cfmakeraw(&attributes);
            tcsetattr(_fd, TCSANOW, &attributes);
        }
    }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had been given to another file.
    GadgetNode(const GadgetNode&) = delete;
    GadgetNode& operator=(const GadgetNode&) = delete;
    ~GadgetNode() { ::close(_fd); }

    bool write(const std::vector<std::uint8_t>& bytes) const {
        // The node is non-blocking, so the wait comes first. A time-out, an error and a partial
        // write all count as failure.
        return waitFor(POLLOUT) && ::write(_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    bool write(const std::string& text) const { return write(std::vector<std::uint8_t>(text.begin(), text.end())); }
    // One report as the host sent it; empty when none came.
    std::vector<std::uint8_t> read() const {
        // The buffer is a ceiling, cut down afterwards to what was read. A time-out or an error
        // gives -1 and ends as an empty vector.
        std::vector<std::uint8_t> bytes(64);
        const ssize_t size = waitFor(POLLIN) ? ::read(_fd, bytes.data(), bytes.size()) : -1;
        bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return bytes;
    }

private:
    bool waitFor(short events) const {
        pollfd descriptor{_fd, events, 0};
        // Waits at most 15 s. A hang-up alone also makes poll return 1, so the wanted event is
        // checked for as well.
        return ::poll(&descriptor, 1, 15000) == 1 && (descriptor.revents & events) != 0;
    }

    int _fd;
};

class EncoderUsbLab : public ::testing::Test {
protected:
    // True on the first boot only: once acm1 exists, the Canon cases run instead.
    static bool inLab() { return !environment("USBLAB_RUN").empty() && environment("USBLAB_acm1_NODE").empty(); }
    // These tests build encoders directly, without a manager, so the suite opens the HID library
    // itself. The skip in SetUp comes too late for this function, so it asks inLab() on its own,
    // and the teardown asks the same to keep the two calls paired.
    static void SetUpTestSuite() {
        if (inLab()) hid_init();
    }
    static void TearDownTestSuite() {
        if (inLab()) hid_exit();
    }
    void SetUp() override {
        if (!inLab()) GTEST_SKIP() << "runs only inside the USB lab (see run_lab.sh)";
    }

    Testing::RecordingLogger _log;
};

TEST_F(EncoderUsbLab, DiscoveryListsBothEncoders) {
    const Records records = bothEncoders();
    ASSERT_EQ(records.size(), 2u);

    // Sorted by stable key: the Indiemark (type 1) first.
    const IUsbDeviceInfo& indiemark = *records[0];
    // The ids stand in the key in decimal: 1204 is 0x04B4 and 32849 is 0x8051.
    EXPECT_EQ(indiemark.getStableKey(), "1|1204|32849|hid0");
    EXPECT_EQ(indiemark.getDeviceIdentifier(), "Indiemark 1 (S/N: hid0)");
    EXPECT_EQ(indiemark.transportType, TransportType::Hid);
    EXPECT_EQ(indiemark.manufacturer, L"usblab");
    // Bus and device numbers are handed out when the device is plugged in, so they are compared
    // with sysfs instead of fixed values.
    EXPECT_EQ(indiemark.busNumber, sysfsNumber("hid0", "busnum"));
    EXPECT_EQ(indiemark.deviceAddress, sysfsNumber("hid0", "devnum"));
    EXPECT_EQ(indiemark.ttyPath, "");

    const IUsbDeviceInfo& proMark = *records[1];
    EXPECT_EQ(proMark.vid, 0x0483);
    EXPECT_EQ(proMark.pid, 0x5740);
    EXPECT_EQ(proMark.encoderType, EncoderType::ProMark);
    EXPECT_EQ(proMark.transportType, TransportType::Serial);
    EXPECT_EQ(proMark.getDeviceIdentifier(), "Loled Promark (S/N: PM0001)");
    EXPECT_EQ(proMark.busNumber, sysfsNumber("acm0", "busnum"));
    EXPECT_EQ(proMark.deviceAddress, sysfsNumber("acm0", "devnum"));
    EXPECT_TRUE(proMark.ttyPath.starts_with("/dev/ttyACM")) << proMark.ttyPath;
    EXPECT_EQ(proMark.ttyPath, environment("USBLAB_acm0_NODE"));
}

TEST_F(EncoderUsbLab, ProMarkReadsTheGadgetsLines) {
    const Records records = bothEncoders();
    ASSERT_EQ(records.size(), 2u);
    LoledProMarkEncoder encoder(*records[1], _log.logger());
    ASSERT_TRUE(encoder.start());

    const GadgetNode port("acm0");
    // The first line ends with CR LF and the next with LF alone; both must parse, and the minus
    // sign must survive.
    ASSERT_TRUE(port.write("1234\r\n"));
    EXPECT_TRUE(eventually([&] { return valueOf(encoder) == 1234; }));
    ASSERT_TRUE(port.write("-5\n"));
    EXPECT_TRUE(eventually([&] { return valueOf(encoder) == -5; }));
}

TEST_F(EncoderUsbLab, IndiemarkExchangesReports) {
    const Records records = bothEncoders();
    ASSERT_EQ(records.size(), 2u);
    LoledIndiemark encoder(*records[0], _log.logger());
    ASSERT_TRUE(encoder.start());

    const GadgetNode device("hid0");
    // The last two bytes hold the position, high byte first: 12 34 is 0x1234. The report sent back
    // for 0x0100 uses the same order, 01 00.
    ASSERT_TRUE(device.write(std::vector<std::uint8_t>{0x35, 0xA0, 0x12, 0x34}));
    ASSERT_TRUE(eventually([&] { return valueOf(encoder) == 0x1234; }));
    encoder.setPosition(0x0100);
    // The report number stays on the host.
    EXPECT_EQ(device.read(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x01, 0x00}));
    EXPECT_TRUE(encoder.isRunning());
}

TEST_F(EncoderUsbLab, UnplugEndsBothEncodersAndPlugBringsThemBack) {
    const Records records = bothEncoders();
    ASSERT_EQ(records.size(), 2u);
    LoledIndiemark indiemark(*records[0], _log.logger());
    LoledProMarkEncoder proMark(*records[1], _log.logger());
    ASSERT_TRUE(indiemark.start());
    ASSERT_TRUE(proMark.start());

    gadget("unplug acm0");
    gadget("unplug hid0");
    // Nobody calls stop here: both encoders have to notice the loss of their device and end by
    // themselves.
    EXPECT_TRUE(eventually([&] { return !indiemark.isRunning() && !proMark.isRunning(); }));
    EXPECT_TRUE(eventually([] { return Common::enumerateUsbDevices().empty(); }));

    // Plugging both back in also restores the setup for whatever runs next in the same boot.
    gadget("plug acm0 --wait");
    gadget("plug hid0 --wait");
    const Records again = bothEncoders();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]->getDeviceIdentifier(), "Indiemark 1 (S/N: hid0)");
    EXPECT_EQ(again[1]->getDeviceIdentifier(), "Loled Promark (S/N: PM0001)");
    // Only the prefix is checked, because the tty number can differ after a replug.
    EXPECT_TRUE(again[1]->ttyPath.starts_with("/dev/ttyACM")) << again[1]->ttyPath;
}

class CanonUsbLab : public KxTest::ProviderTest {
protected:
    void SetUp() override {
        if (environment("USBLAB_acm1_NODE").empty()) GTEST_SKIP() << "runs only inside the USB lab with acm1";
    }

    Testing::RecordingLogger _encoderLog;
};

TEST_F(CanonUsbLab, ClientFindsTheAdapterAndPollsItsValues) {
    std::optional<std::string> path;
    // The adapter's tty may not be there yet, so the search is repeated until it gives a path,
    // which the assignment inside the lambda keeps for the checks below.
    ASSERT_TRUE(
        eventually([&] { return (path = CanonRfPza::LinuxTtyLocator::findCanonTty(0x04A9, 0x331B)).has_value(); }));
    EXPECT_EQ(*path, environment("USBLAB_acm1_NODE"));
    EXPECT_TRUE(path->starts_with("/dev/ttyACM")) << *path;

    CanonRfPza::CanonRfPzaTimings timings;
    timings.openWait = std::chrono::milliseconds(200);
    CanonRfPza::CanonRfPzaClient client(timings);
    ASSERT_TRUE(client.startAutoDetect());
    // The session is alive once initialised, before its first poll is published.
    ASSERT_TRUE(eventually([&] { return client.isSessionAlive() && client.getLensData().zoomFollow.has_value(); }));
    const auto data = client.getLensData();
    EXPECT_EQ(data.devicePath, *path);
    EXPECT_EQ(data.zoomFollow, 1000);
    // 0xC001 has its top bit set, so it must come through as a positive number. It travels as 03
    // 00 01.
    EXPECT_EQ(data.focusFollow, 0xC001);
    EXPECT_EQ(data.irisFollowRaw, 7);
    // The second character is above 7F, so it comes out right only if both of its halves are
    // joined: 01 42 is 0xC2.
    EXPECT_EQ(data.lensName, "A\xC2");
}

TEST_F(CanonUsbLab, ManagerBindsRolesAndFollowsUnplug) {
    const std::string proMark = "Loled Promark (S/N: PM0001)";
    const std::string indiemark = "Indiemark 1 (S/N: hid0)";
    Settings settings;
    settings.encoderSettings.focusEncoder = proMark;
    settings.encoderSettings.zoomEncoder = indiemark;
    KxTest::writeFile(settingsFile(), Settings::toJsonString(settings, 4));
    start();
    // No seams are passed, so real devices are enumerated and the real HID library is used.
    EncoderManager manager(_encoderLog.logger());
    manager.run();

    const GadgetNode port("acm0");
    const GadgetNode device("hid0");
    std::optional<int> focus, zoom, iris;
    const auto values = [&] {
        manager.getEncodersStates(focus, zoom, iris);
        return focus == 1234 && zoom == 0x1234;
    };
    // The values are sent again on every try: the manager may not have opened the devices yet, and
    // what was sent too early can be lost. A failed write is ignored for the same reason.
    ASSERT_TRUE(eventually([&] {
        port.write("1234\n");
        device.write(std::vector<std::uint8_t>{0x35, 0xA0, 0x12, 0x34});
        return values();
    }));
    EXPECT_EQ(iris, std::nullopt);
    // The Canon adapter is listed as the third device although no role names it.
    EXPECT_EQ(manager.getEncodersIdentifiers().size(), 3u);
    EXPECT_EQ(_encoderLog.count("EncoderManager: focus encoder connected: " + proMark), 1u);
    EXPECT_EQ(_encoderLog.count("EncoderManager: zoom encoder connected: " + indiemark), 1u);

    gadget("unplug acm0");
    EXPECT_TRUE(eventually([&] { return _encoderLog.count("EncoderManager: device disconnected: " + proMark) == 1; }));
    // Waited for separately, because the disconnect line can come before the encoder has stopped.
    // Zoom must keep its value while focus is released.
    EXPECT_TRUE(eventually([&] {
        manager.getEncodersStates(focus, zoom, iris);
        return !focus && zoom == 0x1234;
    }));
    gadget("plug acm0 --wait");
    // The gadget side hung up with the cable.
    const GadgetNode replugged("acm0");
    // -7 differs from the earlier 1234, so a value left over from before the unplug cannot pass.
    EXPECT_TRUE(eventually([&] {
        replugged.write("-7\n");
        manager.getEncodersStates(focus, zoom, iris);
        return focus == -7;
    })) <<
        [&] {
            // GoogleTest evaluates the streamed message only when the check has failed, so the log
            // is gathered just then.
            std::string all;
            for (const auto& entry : _encoderLog.entries()) all += entry.text + "\n";
            return all;
        }();
    // Two lines in total: one from the first binding and one from the replug.
    EXPECT_EQ(_encoderLog.count("EncoderManager: focus encoder connected: " + proMark), 2u);
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::UsbLab
