/*
 * Drives the built library through its public interfaces: version, interface queries, the raw
 * entry point, device filters, network creation and the sniffer slot. Ownership is checked by
 * counting, with client-side objects whose domain count shows whether the library kept or dropped
 * a reference. Failures are checked through callResult, which turns an exception into a code and
 * message. Out values start with recognisable contents, so a test can tell whether a call wrote
 * them.
 */
#include "DeviceNetworkLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string_view>

using namespace DeviceNetworkTest;

namespace {

TEST(LibraryTest, VersionIsNineThreeFour) {
    // The old text shows that getVersion replaces the string and does not append to it.
    std::string version = "stale";
    loadLibrary().getVersion(version);
    EXPECT_EQ(version, "9.3.4");
}

// Asking for plain IInterface returns the same pointer as ISnifferable, so the newest interface
// answers for the base. Querying back from there reaches the original ILibrary pointer, and an
// interface the object lacks gives an empty result.
TEST(LibraryTest, AnswersItsInterfacesNewestFirst) {
    ILibrary library = loadLibrary();
    auto snifferable = library.queryInterface<Sniffer::ISnifferable>();
    ASSERT_TRUE(snifferable);
    EXPECT_EQ(library.queryInterface<IInterface>().raw(), snifferable.raw());
    EXPECT_EQ(snifferable.queryInterface<ILibrary>().raw(), library.raw());
    EXPECT_FALSE(library.queryInterface<IDeviceFilter>());
}

// Handed to the entry point only so that its reference count can be watched; unloading itself does
// nothing.
class CountingUnloader : public Implements<CountingUnloader, InterfacedObject, ILibraryUnloader> {
public:
    void unloadLibrary() {}
};

TEST(LibraryTest, EntryPointReleasesTheUnloaderAndMakesANewObjectEachCall) {
    void* handle = dlopen(LibraryPath, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<LibraryEntryPoint>(dlsym(handle, "getLibraryInterface"));
    ASSERT_NE(entry, nullptr);

    auto unloader = ObjectPtr<CountingUnloader>::create();
    void* first = nullptr;
    // detach gives the entry point a reference of its own. The count of 1 afterwards is the test's
    // own pointer, so that reference was released during the call.
    ASSERT_EQ(entry(unloader.as<ILibraryUnloader>().detach(), &first), Codes::Ok);
    EXPECT_EQ(unloader->domainCount(), 1u);
    // attach takes over the reference that the entry point returned, without adding one; the count
    // of 2 expected further down depends on this.
    IInterface firstFace = IInterface::attach(first);
    ASSERT_TRUE(firstFace.queryInterface<ILibrary>());

    // A held previous value is replaced and released; the new object is another one.
    void* slot = firstFace.queryInterface<ILibrary>().detach();
    // A null unloader is accepted. The slot goes in owning a reference to the first object and
    // comes out owning one to a new object.
    ASSERT_EQ(entry(nullptr, &slot), Codes::Ok);
    IInterface second = IInterface::attach(slot);
    EXPECT_NE(second.raw(), firstFace.raw());
    EXPECT_EQ(firstFace.queryInterface<ILibrary>().raw(), first);
    // Only firstFace holds the first object again: AddRef reports 2 with this new reference.
    auto* firstTable = static_cast<IInterface::VMT*>(first)->table;
    EXPECT_EQ(firstTable->AddRef(first), 2u);
    // Gives back the reference taken by the AddRef above, which leaves firstFace as the holder.
    firstTable->Release(first);
    dlclose(handle);
}

// Gives each test a new, empty filter. The library object that made it is a temporary, so the
// filter is used after that object's reference is gone.
class DeviceFilterTest : public ::testing::Test {
protected:
    void SetUp() override { loadLibrary().createFilter(filter); }
    IDeviceFilter filter;
};

TEST_F(DeviceFilterTest, UsbEntriesReadBackInInsertionOrderDuplicatesKept) {
    const UsbDeviceFilter other{UsbVendorId{0x1234}, 0x0042, 0xFFFF};
    // Index 0 holds the all-devices entry and indexes 1 and 2 hold the same entry twice; merging
    // duplicates would make index 2 fail.
    for (const auto& entry : {Constants::AllUsbDevices, other, other}) filter.addUsbDevice(entry);

    UsbDeviceFilter read{};
    filter.getUsbDevice(0, read);
    EXPECT_EQ(read.vid, Constants::TrackerVendorId);
    EXPECT_EQ(read.pid, 0);
    EXPECT_EQ(read.pidMask, 0xF000);
    for (uint32_t index : {1u, 2u}) {
        filter.getUsbDevice(index, read);
        EXPECT_EQ(read.vid, other.vid);
        EXPECT_EQ(read.pid, other.pid);
        EXPECT_EQ(read.pidMask, other.pidMask);
    }
}

// Address and mask are read by separate calls with the same index, so two different pairs show
// that they stay matched.
TEST_F(DeviceFilterTest, IpEntriesReadBackAsText) {
    filter.addIpDevice("192.168.1.10", "255.255.255.0");
    filter.addIpDevice("10.0.0.1", "0.0.0.0");
    std::string ip, mask;
    filter.getIpDevice(0, ip);
    filter.getIpDeviceMask(0, mask);
    EXPECT_EQ(ip, "192.168.1.10");
    EXPECT_EQ(mask, "255.255.255.0");
    filter.getIpDevice(1, ip);
    filter.getIpDeviceMask(1, mask);
    EXPECT_EQ(ip, "10.0.0.1");
    EXPECT_EQ(mask, "0.0.0.0");
}

TEST_F(DeviceFilterTest, TextThatIsNoIPv4AddressAppendsNothing) {
    using namespace std::string_view_literals;
    // string_view carries an explicit length, which lets the case with an embedded NUL reach the
    // library whole. Cut at the NUL, it would be a valid address and the expected failure would
    // not come.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"192.168.1", "255.255.255.0"},
        {"192.168.1.10", "255.255.255.256"},  // the mask alone fails: the ip is not kept either
        {"::1", "255.255.255.0"},
        {"", "255.255.255.0"},
        {"192.168.1.10 ", "255.255.255.0"},
        {"192.168.1.10\0junk"sv, "255.255.255.0"},
        {"host.local", "255.255.255.0"},
    };
    for (const auto& [ip, mask] : cases) {
        SCOPED_TRACE(std::string(ip) + " / " + std::string(mask));
        auto [code, message] = callResult([&] { filter.addIpDevice(ip, mask); });
        EXPECT_EQ(code, Codes::Fail);
        EXPECT_EQ(message, "Failed to parse IPAddress from string");
    }
    std::string ip = "untouched";
    // Index 0 is still out of range after the failed adds, so not one of them left an entry
    // behind.
    EXPECT_EQ(callResult([&] { filter.getIpDevice(0, ip); }).first, Codes::Fail);
    EXPECT_EQ(ip, "untouched");
}

// With one entry of each kind, index 1 is the first one past the end. 0xFFFFFFFF is the largest
// index and would expose a bounds check that adds to the index and wraps.
TEST_F(DeviceFilterTest, IndexAtOrPastTheEndFailsWithoutWritingTheOutValue) {
    filter.addUsbDevice(Constants::AllUsbDevices);
    filter.addIpDevice("192.168.1.10", "255.255.255.0");

    // Values that no stored entry has, so an overwritten field would show in the comparisons after
    // the loop.
    UsbDeviceFilter usb{UsbVendorId{7}, 8, 9};
    std::string text = "untouched";
    const std::function<void()> reads[] = {
        [&] { filter.getUsbDevice(1, usb); },
        [&] { filter.getUsbDevice(0xFFFFFFFF, usb); },
        [&] { filter.getIpDevice(1, text); },
        [&] { filter.getIpDeviceMask(1, text); },
    };
    for (const auto& read : reads) {
        auto [code, message] = callResult(read);
        EXPECT_EQ(code, Codes::Fail);
        EXPECT_NE(message.find("out of range"), std::string::npos) << message;
    }
    EXPECT_EQ(usb.vid, UsbVendorId{7});
    EXPECT_EQ(usb.pid, 8);
    EXPECT_EQ(text, "untouched");
}

TEST(CreateNetworkTest, EmptyOrNullFilterIsRefused) {
    ILibrary library = loadLibrary();
    IDeviceFilter empty;
    library.createFilter(empty);
    INetwork network;
    // An existing filter without entries and a null filter are different errors: the first gives
    // InvalidArgument with a message, the second gives Pointer. Neither may fill in the network.
    EXPECT_EQ(callResult([&] { library.createNetwork(empty, network); }),
              std::make_pair(Codes::InvalidArgument, std::string("Can't create network with empty description")));
    EXPECT_EQ(callResult([&] { library.createNetwork(IDeviceFilter(), network); }).first, Codes::Pointer);
    EXPECT_FALSE(network);
}

// A sniffer of the client side that counts its references through its domain count.
class CountingSniffer : public Implements<CountingSniffer, InterfacedObject, Sniffer::ISniffer> {
public:
    void onConnect(std::string_view, uint32_t) {}
    void onDisconnect(uint32_t) {}
    void onReceive(uint32_t, std::span<const uint8_t>) {}
    void onTransmit(uint32_t, std::span<const uint8_t>) {}
};

// A domain count of 1 means that the test's own pointer is the sole holder, and 2 means that the
// slot holds the sniffer as well. The temporaries made by as() are gone by the time a count is
// read.
TEST(SnifferTest, SlotHoldsExactlyOneReferenceToTheInstalledSniffer) {
    auto first = ObjectPtr<CountingSniffer>::create();
    auto second = ObjectPtr<CountingSniffer>::create();
    auto snifferable = loadLibrary().queryInterface<Sniffer::ISnifferable>();
    // Every library object shares the one slot.
    auto otherSnifferable = loadLibrary().queryInterface<Sniffer::ISnifferable>();

    snifferable.setSniffer(Sniffer::ISniffer());  // nothing installed: no change
    snifferable.setSniffer(first.as<Sniffer::ISniffer>());
    EXPECT_EQ(first->domainCount(), 2u);
    // Installing the same sniffer again must take and drop one reference in balance, so the count
    // stays at 2.
    snifferable.setSniffer(first.as<Sniffer::ISniffer>());
    EXPECT_EQ(first->domainCount(), 2u);

    // Replacing through the other library object releases the first sniffer, which proves that the
    // slot is shared.
    otherSnifferable.setSniffer(second.as<Sniffer::ISniffer>());
    EXPECT_EQ(first->domainCount(), 1u);
    EXPECT_EQ(second->domainCount(), 2u);

    // An empty sniffer clears the slot and drops its reference; doing it again finds nothing to
    // release. The slot outlives this test's objects, so it is left empty.
    snifferable.setSniffer(Sniffer::ISniffer());
    EXPECT_EQ(second->domainCount(), 1u);
    snifferable.setSniffer(Sniffer::ISniffer());
    EXPECT_EQ(second->domainCount(), 1u);
}

}  // namespace
