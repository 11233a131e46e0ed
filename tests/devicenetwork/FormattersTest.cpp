/*
 * Pins the text that fmt produces for log levels, interface ids, device filters and bitsets. Each
 * value is formatted and compared with a literal, so a changed wording fails here.
 */
#include <kestrovanix/devicenetwork/ILibrary.h>
#include <kestrovanix/devicenetwork/core/Formatters.h>

#include <gtest/gtest.h>

using namespace Kestrovanix::DeviceNetwork;
using Kestrovanix::Networking::IPAddress;

namespace {

TEST(FormattersTest, LogLevelNames) {
    // Off is value 6; the last two entries cover 7 and 8, which must format as empty text instead
    // of throwing.
    const char* names[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical", "Off", "", ""};
    for (uint32_t value = 0; value < std::size(names); ++value)
        EXPECT_EQ(fmt::format("{}", static_cast<LogLevel>(value)), names[value]) << value;
}

// Widths, alignment and the x type must parse but change nothing: "{:<8}" on Info gives four
// characters with no padding. Masks print in decimal, so 0xFFFF reads 65535.
TEST(FormattersTest, TextFormsIgnoreFormatSpecifications) {
    const UsbDeviceFilter otherVendor{UsbVendorId{0x1234}, 5, 0xFFFF};
    const IpDeviceRawFilter subnet{IPAddress::Parse("192.168.1.0"), IPAddress::Parse("255.255.255.0")};
    std::bitset<30> bits;
    // The highest bit comes first, so bits 29 and 0 become a one, 28 zeros and a one.
    bits.set(29).set(0);
    const std::pair<std::string, std::string> cases[] = {
        {fmt::format("{}", ILibrary::iid), "\"70680993-4a03-46a1-971f-80ecaec693ec\""},
        {fmt::format("{:>50}", Sniffer::ISnifferable::iid), "\"b6e88b77-ab34-4af2-b280-b109c31673a1\""},
        {fmt::format("{}", Constants::AllUsbDevices), "Vid = Kestrovanix Pid = 0:61440"},
        {fmt::format("{:x}", otherVendor), "Vid =  Pid = 5:65535"},
        {fmt::format("{}", subnet), "192.168.1.0:255.255.255.0"},
        {fmt::format("{:<8}", LogLevel::Info), "Info"},
        {fmt::format("{}", bits), "100000000000000000000000000001"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
