/*
 * Checks how IP addresses and endpoints are parsed, printed, compared and laid out as the bytes
 * that the platform's socket calls take. An endpoint serializes into a SocketAddress, a 32-byte
 * buffer with a size of its own, and the tests read that buffer byte by byte before turning it
 * back. Refusals are compared by their exact exception text, so changing a message breaks these
 * tests.
 */
#include "LoopbackSupport.h"

#include <kestrovanix/sockets/IPAddress.h>
#include <kestrovanix/sockets/IPEndPoint.h>
#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketAddress.h>

#include <cstring>
#include <vector>

namespace Kestrovanix::Networking::Test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Mostly different bytes with zeros in between, so a moved or swapped byte shows up in the layout
// and in the printed text.
const uint8_t kIPv6Bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xdc, 0x00, 0x01};

TEST(IPAddressParse, PrintsWhatItParsed) {
    for (const char* text : {"192.168.1.10", "10.0.0.2", "0.0.0.0", "255.255.255.255", "127.0.0.1"}) {
        IPAddress address;
        ASSERT_TRUE(IPAddress::Parse(text, address)) << text;
        EXPECT_EQ(address.Family(), AddressFamily::InterNetwork);
        EXPECT_EQ(address.ToString(), text);
        // The form with one argument returns the address and throws on failure; the form with an
        // output returns a bool.
        EXPECT_EQ(IPAddress::Parse(text), address);
    }
}

TEST(IPAddressParse, RefusesWhatThePlatformRefusesAndKeepsTheOutput) {
    // Leading zeros pass IsValid but not the platform's parser.
    for (const char* text : {"::1", "localhost", "1.2.3", "256.1.1.1", "010.0.0.1", " 1.2.3.4", ""}) {
        // Starts from a known address, to show that a failed parse leaves the output as it was.
        IPAddress address = IPAddress::Loopback();
        EXPECT_FALSE(IPAddress::Parse(text, address)) << text;
        EXPECT_EQ(address, IPAddress::Loopback()) << text;
        EXPECT_EQ(thrownText<NetworkException>([&] { IPAddress::Parse(text); }),
                  "Failed to parse IPAddress from string");
    }
    IPAddress address;
    // Null is refused like any other bad text and isn't read.
    EXPECT_FALSE(IPAddress::Parse(nullptr, address));
}

// Valid means exactly four runs of digits, each up to 255, with single dots between them and
// nothing before or after. Signs, spaces and empty parts fail.
TEST(IPAddressIsValid, WalksTheDottedQuad) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3.4", true},
        {"010.0.0.1", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..3.4", false},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3.4 ", false},
        {"", false},
        {"1.2.3.4.", false},
        {".1.2.3", false},
        {"+1.2.3.4", false},
        {"1.2.-3.4", false},
        {nullptr, false},
        // A run of digits that a wrapping 32-bit value would bring back to 1.
        {"4294967297.1.1.1", false},
        {"1.1.1.99999999999999999999", false},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, so the message replaces it with a text.
        EXPECT_EQ(IPAddress::IsValid(c.text), c.valid) << (c.text ? c.text : "(null)");
    }
}

TEST(IPAddressValues, WellKnownAddresses) {
    const uint8_t loopbackBytes[4] = {127, 0, 0, 1};
    uint32_t loopbackWord = 0;
    // Copies the bytes as they lie in memory. 127 comes first and so becomes the lowest byte of
    // the word, which gives 0x0100007F; the constructor below takes a word of this form.
    std::memcpy(&loopbackWord, loopbackBytes, 4);
    EXPECT_EQ(loopbackWord, 0x0100007Fu) << "the target is little-endian";
    EXPECT_EQ(IPAddress::Loopback(), IPAddress(uint64_t{0x0100007F}));
    EXPECT_EQ(IPAddress::Loopback().ToString(), "127.0.0.1");
    EXPECT_EQ(IPAddress::Loopback().InternalIPv4Address(), 0x0100007Fu);
    EXPECT_EQ(IPAddress::Any().ToString(), "0.0.0.0");
    EXPECT_TRUE(IPAddress::Broadcast().IsBroadcast());
    // None and Broadcast are the same value, so a comparison can't tell "no address" from
    // 255.255.255.255.
    EXPECT_EQ(IPAddress::None(), IPAddress::Broadcast());
    EXPECT_FALSE(IPAddress::Loopback().IsBroadcast());
    EXPECT_EQ(IPAddress::IPv6Any().Family(), AddressFamily::InterNetworkV6);
    EXPECT_FALSE(IPAddress::IPv6Any().IsBroadcast());
}

TEST(IPAddressValues, IPv4AndIPv6AreNeverEqual) {
    // Both addresses are all zeros, so only the family sets them apart. Inequality and equality
    // are checked separately, as each has its own operator.
    EXPECT_NE(IPAddress::Any(), IPAddress::IPv6Any());
    EXPECT_FALSE(IPAddress::Any() == IPAddress::IPv6Any());
}

TEST(IPAddressValues, IPv6KeepsItsBytesAndScope) {
    const IPAddress address(kIPv6Bytes, 16);
    EXPECT_EQ(address.Family(), AddressFamily::InterNetworkV6);
    EXPECT_THAT(address.GetAddressBytes(), ElementsAreArray(kIPv6Bytes));
    // IPv6 prints as sixteen decimal numbers with dots and not in colon form: 20 hex is 32, b8 is
    // 184.
    EXPECT_EQ(address.ToString(), "32.1.13.184.0.0.0.0.0.0.0.0.254.220.0.1");
    EXPECT_EQ(address.ScopeId(), 0u);

    const IPAddress scoped(kIPv6Bytes, 16, 3);
    EXPECT_EQ(scoped.ScopeId(), 3u);
    // The scope takes part in equality: the same 16 bytes with scope 3 and with scope 0 differ.
    EXPECT_NE(scoped, address);
    EXPECT_EQ(scoped, IPAddress(kIPv6Bytes, 16, 3));
}

TEST(IPAddressValues, RefusesBadByteArrays) {
    const uint8_t bytes[16] = {};
    // There are two constructors with different rules and texts. Without a scope, 4 and 16 bytes
    // are accepted; with a scope only 16, so 4 bytes are refused even when the scope is 0. Both
    // refuse null.
    EXPECT_EQ(thrownText<NetworkException>([&] { IPAddress(nullptr, 4); }), "Invalid IP address");
    EXPECT_EQ(thrownText<NetworkException>([&] { IPAddress(bytes, 5); }), "Invalid IP address");
    EXPECT_EQ(thrownText<NetworkException>([&] { IPAddress(bytes, 4, 0); }), "Bad IP Address");
    EXPECT_EQ(thrownText<NetworkException>([&] { IPAddress(nullptr, 16, 0); }), "Bad IP Address");
}

TEST(SocketAddressLayout, IPv4EndPointOfATracker) {
    const IPEndPoint endPoint(IPAddress::Parse("10.0.0.2"), 48052);
    const SocketAddress address = endPoint.Serialize();
    EXPECT_EQ(address.Size(), 16);
    // Copies the whole 32-byte buffer and not just the 16 bytes in use, so the unused tail is
    // checked for zeros too.
    const std::vector<uint8_t> bytes(address.Buffer(), address.Buffer() + SocketAddress::kBufferSize);
    uint16_t family = 0;
    // The family is stored in the machine's own byte order, so it is copied into an integer; the
    // port after it is in network order.
    std::memcpy(&family, bytes.data(), 2);
    EXPECT_EQ(family, 2);
    // Port 48052 is BBB4 hex, high byte first, followed by the four address bytes.
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 8), ElementsAre(0xBB, 0xB4, 10, 0, 0, 2));
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), ::testing::Each(0));

    const IPEndPoint back = address.GetIPEndPoint();
    EXPECT_EQ(back.Address().ToString(), "10.0.0.2");
    EXPECT_EQ(back.Port(), 48052u);
    EXPECT_EQ(back.Family(), AddressFamily::InterNetwork);
}

TEST(SocketAddressLayout, IPv6EndPoint) {
    const IPEndPoint endPoint(IPAddress(kIPv6Bytes, 16, 0x01020304), 0x1234);
    const SocketAddress address = endPoint.Serialize();
    // Family 2, port 2, flow information 4, address 16 and scope 4 bytes make 28.
    EXPECT_EQ(address.Size(), 28);
    EXPECT_EQ(address.Family(), AddressFamily::InterNetworkV6);
    EXPECT_EQ(address[2], 0x12);
    EXPECT_EQ(address[3], 0x34);
    // Bytes 4 to 7 are the flow information, which stays zero.
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(address[i], 0) << i;
    }
    EXPECT_TRUE(std::equal(kIPv6Bytes, kIPv6Bytes + 16, address.Buffer() + 8));
    uint32_t scope = 0;
    // The scope sits at offset 24 in the machine's own byte order, unlike the port.
    std::memcpy(&scope, address.Buffer() + 24, 4);
    EXPECT_EQ(scope, 0x01020304u);

    EXPECT_EQ(address.GetIPAddress(), endPoint.Address());
    EXPECT_EQ(address.GetIPEndPoint().Port(), 0x1234u);
}

TEST(SocketAddressLayout, FamilyAndSize) {
    const SocketAddress empty(AddressFamily::InterNetwork);
    // Without a size the address claims the full buffer, which leaves room for either family.
    EXPECT_EQ(empty.Size(), 32);
    EXPECT_EQ(empty.Family(), AddressFamily::InterNetwork);

    // Building with a family that is neither IPv4 nor IPv6 works; only turning it into an address
    // throws.
    SocketAddress unknown(static_cast<AddressFamily>(1), 16);
    EXPECT_EQ(thrownText<NetworkException>([&] { unknown.GetIPAddress(); }), "Address family not supported");
    // The platform must never be told to read past the 32 bytes.
    EXPECT_EQ(thrownText<NetworkException>([&] { unknown.Size(33); }), "Invalid socket address size");
    // The constructor keeps the same limit of 32 as the setter.
    EXPECT_EQ(thrownText<NetworkException>([&] { SocketAddress(AddressFamily::InterNetwork, 200); }),
              "Invalid socket address size");
    unknown.UpdateFamily(AddressFamily::InterNetwork);
    EXPECT_EQ(unknown.Family(), AddressFamily::InterNetwork);
}

TEST(IPEndPointCreate, ChecksFamilyAndSize) {
    const IPEndPoint local(IPAddress::Loopback(), 1);
    SocketAddress tooShort(IPAddress::Parse("10.0.0.2"), 7);
    // Shrinks the size after the buffer was filled: 4 bytes cover the family and the port but not
    // the address.
    tooShort.Size(4);
    EXPECT_EQ(thrownText<NetworkException>([&] { local.Create(tooShort); }), "Invalid socket address size");

    const SocketAddress ipv6(IPAddress(kIPv6Bytes, 16));
    // Create accepts only the family of the endpoint it is called on, here IPv4.
    EXPECT_EQ(thrownText<NetworkException>([&] { local.Create(ipv6); }), "Invalid address family");

    // Address and port come from the argument; nothing of local, such as its port 1, is carried
    // over.
    const IPEndPoint created = local.Create(SocketAddress(IPAddress::Parse("10.0.0.2"), 7));
    EXPECT_EQ(created.Address(), IPAddress::Parse("10.0.0.2"));
    EXPECT_EQ(created.Port(), 7u);
}

TEST(IPEndPointValues, DefaultsAndPortRange) {
    const IPEndPoint none;
    EXPECT_EQ(none.Address(), IPAddress::Any());
    EXPECT_EQ(none.Port(), 0u);
    // 65535 is the highest port; 65536 cut to 16 bits would be 0.
    EXPECT_EQ(IPEndPoint(uint64_t{0x0100007F}, 65535).Address(), IPAddress::Loopback());
    // A port that 16 bits cannot hold would otherwise name a different port.
    EXPECT_EQ(thrownText<NetworkException>([&] { IPEndPoint(IPAddress::Loopback(), 65536); }), "Invalid port");
}

}  // namespace
}  // namespace Kestrovanix::Networking::Test
