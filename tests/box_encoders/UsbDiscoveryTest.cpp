/*
 * Checks how encoders are recognised on USB and how a device record leads to its serial port: the
 * record's texts and sort order, the model table, the small file helpers and the search for a tty.
 * The search runs on a fake sysfs tree whose root is passed in, so a test adds devices and then
 * resolves a record against them. A lookup sees the tree as it is at that moment, which lets a
 * test add a device and ask again. Only the enumeration test looks at the machine itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeUsbSysfs.h"
#include "encoders/UsbDiscovery.h"

namespace Kestrovanix::LensEncoderWrapper::Common {
namespace {

using Testing::FakeUsbSysfs;
namespace fs = std::filesystem;

// Transport type and tty path keep their defaults; the texts and lookups tested here are given
// only these five fields.
IUsbDeviceInfo record(EncoderType type, std::uint16_t vid, std::uint16_t pid, const std::string& model,
                      const std::wstring& serial) {
    IUsbDeviceInfo info;
    info.encoderType = type;
    info.vid = vid;
    info.pid = pid;
    info.modelName = model;
    info.serialNumber = serial;
    return info;
}

// Without a serial number the record stands for any device with these ids.
IUsbDeviceInfo canon(const std::wstring& serial = L"") {
    return record(EncoderType::CanonRfPza, 0x04A9, 0x331B, "Canon RF PZA", serial);
}

TEST(DeviceTexts, IdentifierAndStableKey) {
    struct Case {
        IUsbDeviceInfo info;
        std::string identifier;
        std::string key;
    };
    // The key joins encoder type, vendor, product and serial number with bars, the ids in decimal:
    // 0x04A9 is 1193 and 0x331B is 13083. Without a serial number the identifier drops its
    // bracket, but the key keeps its last bar.
    const Case cases[] = {
        {canon(L"S"), "Canon RF PZA (S/N: S)", "3|1193|13083|S"},
        {record(EncoderType::Indiemark, 0x04B4, 0x8051, "Indiemark 1", L""), "Indiemark 1", "1|1204|32849|"},
        // Serial numbers leave as UTF-8.
        {record(EncoderType::ProMark, 0x0483, 0x5740, "Loled Promark", L"\u00e9\u20ac"),
         "Loled Promark (S/N: \u00e9\u20ac)", "2|1155|22336|\u00e9\u20ac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.info.getDeviceIdentifier(), c.identifier);
        EXPECT_EQ(c.info.getStableKey(), c.key);
    }
}

TEST(DeviceTexts, RecordsSortAsTextAndCollapseByKey) {
    const auto indiemark1 = [](const std::wstring& serial) {
        return std::make_shared<IUsbDeviceInfo>(record(EncoderType::Indiemark, 0x04B4, 0x8051, "Indiemark 1", serial));
    };
    // The two Indiemark 1 records are separate objects with equal keys, so they can only collapse
    // by key, not by pointer.
    std::vector<std::shared_ptr<IUsbDeviceInfo>> records{
        indiemark1(L""),
        std::make_shared<IUsbDeviceInfo>(canon(L"B")),
        indiemark1(L""),
        std::make_shared<IUsbDeviceInfo>(record(EncoderType::Indiemark, 0x2E8A, 0xF00A, "Indiemark 2", L"")),
        std::make_shared<IUsbDeviceInfo>(canon(L"A")),
    };
    // Sorts in place and drops repeated keys: five records become four.
    orderByStableKey(records);
    std::vector<std::string> keys;
    for (const auto& r : records) keys.push_back(r->getStableKey());
    // Vendor 11914 before 1204: the keys compare as text.
    EXPECT_THAT(keys, ::testing::ElementsAre("1|11914|61450|", "1|1204|32849|", "3|1193|13083|A", "3|1193|13083|B"));
}

TEST(ModelTable, KnowsTheFiveModelsOnly) {
    struct Case {
        std::uint16_t vid, pid;
        const char* model;
        EncoderType type;
        TransportType transport;
    };
    const Case known[] = {
        {0x04B4, 0x8051, "Indiemark 1", EncoderType::Indiemark, TransportType::Hid},
        {0x2E8A, 0xF00A, "Indiemark 2", EncoderType::Indiemark, TransportType::Hid},
        {0x239A, 0xCAFE, "Indiemark 3", EncoderType::Indiemark, TransportType::Hid},
        {0x0483, 0x5740, "Loled Promark", EncoderType::ProMark, TransportType::Serial},
        {0x04A9, 0x331B, "Canon RF PZA", EncoderType::CanonRfPza, TransportType::Serial},
    };
    for (const Case& c : known) {
        const auto model = findEncoderModel(c.vid, c.pid);
        // Stops here on a miss, because the lines below dereference the result.
        ASSERT_TRUE(model) << c.model;
        // The name is a C string, so its text must be compared and not its address.
        EXPECT_STREQ(model->modelName, c.model);
        EXPECT_EQ(model->encoderType, c.type);
        EXPECT_EQ(model->transportType, c.transport);
    }
    EXPECT_FALSE(findEncoderModel(0x1209, 0x0001));  // the tracker
    EXPECT_FALSE(findEncoderModel(0x04B4, 0x5740));  // ids of two models mixed
    EXPECT_FALSE(findEncoderModel(0x0483, 0x5741));
}

// The call takes no root, so its result depends on the machine the test runs on.
TEST(Discovery, FindsNothingWithoutAUsbBus) {
    if (std::getenv("USBLAB_RUN") != nullptr) GTEST_SKIP() << "the lab has a USB bus";
    EXPECT_TRUE(enumerateUsbDevices().empty());
}

class Files : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path path = _sysfs.root() / name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before a caller reads the path.
        std::ofstream(path) << content;
        return path;
    }
    FakeUsbSysfs _sysfs;
};

TEST_F(Files, ReadTextFileTakesTheTrimmedFirstLine) {
    // A missing file gives no value, while an empty or blank one gives an empty string; callers
    // can tell the two apart.
    EXPECT_EQ(readTextFile(_sysfs.root() / "missing"), std::nullopt);
    EXPECT_EQ(readTextFile(write("empty", "")), "");
    EXPECT_EQ(readTextFile(write("blanks", "   \n")), "");
    EXPECT_EQ(readTextFile(write("padded", "  abc \t\n")), "abc");
    EXPECT_EQ(readTextFile(write("lines", "first\nsecond\n")), "first");
    // The last line counts even without a newline.
    EXPECT_EQ(readTextFile(write("unterminated", "04a9")), "04a9");
}

TEST_F(Files, TtyPathIsValidWhenItNamesAnEntry) {
    const fs::path link = _sysfs.root() / "ttyLink";
    fs::create_symlink("/dev/null", link);
    const fs::path dangling = _sysfs.root() / "dangling";
    // A symlink may be created before its target exists, here one that never does.
    fs::create_symlink(_sysfs.root() / "nowhere", dangling);

    EXPECT_FALSE(isTtyPathValid(""));
    EXPECT_FALSE(isTtyPathValid((_sysfs.root() / "ttyACM9").string()));
    EXPECT_FALSE(isTtyPathValid(dangling.string()));
    // Existence is enough: /dev/null is no terminal and still passes. Links are followed, so the
    // dangling one fails and the one to /dev/null passes.
    EXPECT_TRUE(isTtyPathValid("/dev/null"));
    EXPECT_TRUE(isTtyPathValid(link.string()));
}

class TtyLookup : public ::testing::Test {
protected:
    std::optional<std::string> resolve(const IUsbDeviceInfo& info) const { return resolveTtyPath(info, _sysfs.root()); }
    FakeUsbSysfs _sysfs;
};

TEST_F(TtyLookup, MatchesTheLowercaseIdFiles) {
    // The record's 0x04A9 is looked up as "04a9"; the files are compared as text, so upper case
    // does not match.
    _sysfs.addDevice("1-1", "04A9", "331B");
    _sysfs.addFile("1-1", "1-1:1.0/ttyUSB0");
    EXPECT_EQ(resolve(canon()), std::nullopt);

    // The upper-case device stays in the tree, so ttyUSB1 shows that it is still passed over.
    _sysfs.addDevice("2-1", "04a9", "331b");
    _sysfs.addFile("2-1", "2-1:1.0/ttyUSB1");
    EXPECT_EQ(resolve(canon()), "/dev/ttyUSB1");
}

// A port may stand directly in the interface folder, as ttyUSB0 does, or below a folder named
// "tty". The serial numbers pick one device for each lookup.
TEST_F(TtyLookup, FindsPortEntriesAndTtyFolders) {
    _sysfs.addDevice("1-1", "04a9", "331b", "A");
    _sysfs.addFile("1-1", "1-1:1.0/ttyUSB0");
    _sysfs.addDevice("1-2", "04a9", "331b", "B");
    _sysfs.addFolder("1-2", "1-2:1.0/tty/ttyACM0");
    _sysfs.addDevice("1-3", "04a9", "331b", "C");
    _sysfs.addFile("1-3", "1-3:1.0/tty/console0");
    EXPECT_EQ(resolve(canon(L"A")), "/dev/ttyUSB0");
    EXPECT_EQ(resolve(canon(L"B")), "/dev/ttyACM0");
    // Any entry of a "tty" folder names the port.
    EXPECT_EQ(resolve(canon(L"C")), "/dev/console0");
}

TEST_F(TtyLookup, SerialNumberMustMatchWhenTheRecordHasOne) {
    _sysfs.addDevice("1-1", "04a9", "331b", "PM2");
    _sysfs.addFile("1-1", "1-1:1.0/ttyACM0");
    _sysfs.addDevice("1-2", "04a9", "331b");
    _sysfs.addFile("1-2", "1-2:1.0/ttyACM1");
    // Neither the device with another serial number nor the one added without any will do, though
    // both have the right ids and a port.
    EXPECT_EQ(resolve(canon(L"PM1")), std::nullopt);
    EXPECT_EQ(resolve(canon(L"PM2")), "/dev/ttyACM0");

    _sysfs.addDevice("1-3", "04a9", "331b", "PM1");
    _sysfs.addFile("1-3", "1-3:1.0/ttyACM2");
    EXPECT_EQ(resolve(canon(L"PM1")), "/dev/ttyACM2");
}

TEST_F(TtyLookup, RecordWithoutSerialTakesAnyMatchingDeviceWithAPort) {
    _sysfs.addDevice("1-1", "04a9", "331b", "X");  // no port: the search goes on
    _sysfs.addFolder("1-1", "1-1:1.0");
    // Has a port but other ids, so it must not be taken. Only 1-3 has both, which makes the result
    // independent of the order in which the folders are listed.
    _sysfs.addDevice("1-2", "04b4", "8051");
    _sysfs.addFile("1-2", "1-2:1.0/ttyACM7");
    _sysfs.addDevice("1-3", "04a9", "331b", "Y");
    _sysfs.addFolder("1-3", "1-3:1.0/tty/ttyACM3");
    EXPECT_EQ(resolve(canon()), "/dev/ttyACM3");
}

TEST_F(TtyLookup, UnreadableTreeEndsOnlyItsDevicesWalk) {
    _sysfs.addDevice("1-1", "04a9", "331b");
    _sysfs.addFile("1-1", "1-1:1.0/ttyUSB0");
    // Comes after the port was added, since nothing could be placed in the folder once it is
    // closed to an ordinary user.
    _sysfs.makeUnreadable("1-1", "1-1:1.0");
    _sysfs.addDevice("1-2", "04a9", "331b");
    _sysfs.addFolder("1-2", "1-2:1.0/tty/ttyACM4");
    _sysfs.addDevice("1-3", "0483", "5740", "S");  // an unreadable serial file counts as missing
    _sysfs.addFile("1-3", "1-3:1.0/ttyUSB3");
    _sysfs.makeUnreadable("1-3", "serial");

    // Permission bits do not hold back root, so the lookups run without privileges.
    Testing::asUnprivileged([&] {
        EXPECT_EQ(resolve(canon()), "/dev/ttyACM4");
        // The file does hold "S", but as it cannot be read the device has no serial number to
        // match.
        EXPECT_EQ(resolve(record(EncoderType::ProMark, 0x0483, 0x5740, "Loled Promark", L"S")), std::nullopt);
    });
}

// A missing root and a root that is a plain file both give an empty result, not an exception.
TEST_F(TtyLookup, RootThatCannotBeListedFindsNothing) {
    IUsbDeviceInfo info = canon();
    EXPECT_EQ(resolveTtyPath(info, _sysfs.root() / "missing"), std::nullopt);
    const fs::path file = _sysfs.root() / "file";
    std::ofstream(file) << "not a folder";
    EXPECT_EQ(resolveTtyPath(info, file), std::nullopt);
}

}  // namespace
}  // namespace Kestrovanix::LensEncoderWrapper::Common
