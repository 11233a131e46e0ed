/*
 * Makes the provider's construction fail at one step after another and compares what is left
 * behind: the exception's text, the bit in the tracking status and the critical log line. A test
 * first sets up its fault through the library files, the fake's script or the settings, then
 * builds through buildError, which turns the exception into text. The three do not always come
 * together: a bad tracker address sets no bit, and a missing environment plugin logs no critical
 * line. The last test builds without a failure.
 */
#include "FakeTrackingFixture.h"

#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/devicenetwork/ILibrary.h>

namespace KxTest {
namespace {

namespace DeviceNetwork = Kestrovanix::DeviceNetwork;
using spdlog::level::critical;

class ProviderConstructionTest : public FakeTrackingTest {
protected:
    // What the constructor threw; empty when it did not.
    std::optional<std::string> buildError() {
        try {
            build();
        } catch (const std::exception& error) {
            return error.what();
        }
        return std::nullopt;
    }
};

TEST_F(ProviderConstructionTest, AMissingLibraryFileSetsBitZero) {
    const struct {
        fs::path file;
        const char* name;
    } cases[] = {
        {deviceNetworkFile, "Kestrovanix Device Network library"},
        {selectorFile, "Kestrovanix Zyl Environment Selector library"},
        {fakeTrackingFile, "Kestrovanix Zyl Tracking library"},
    };
    for (const auto& missing : cases) {
        SCOPED_TRACE(missing.name);
        // One library is taken out of the working directory per round and linked back at the end,
        // so the next round misses only its own file. The expected text names the library, which
        // is why the log count is 1 in each round.
        fs::remove(fs::current_path() / missing.file.filename());
        const std::string text =
            std::string("TrackingDataProvider::TrackingDataProvider(): Failed to get ") + missing.name;
        EXPECT_EQ(buildError(), text);
        EXPECT_EQ(trackingBits(), 1u << 0);
        EXPECT_EQ(logged(critical, text), 1u);
        fs::create_symlink(missing.file, fs::current_path() / missing.file.filename());
        _app.reset();
    }
}

TEST_F(ProviderConstructionTest, AUsbFilterHeldByAnotherNetworkSetsBitOne) {
    auto library =
        Kestrovanix::InterfaceContract::getLibraryInterface<DeviceNetwork::ILibrary>(deviceNetworkFile.c_str());
    DeviceNetwork::IDeviceFilter filter;
    library.createFilter(filter);
    filter.addUsbDevice(DeviceNetwork::Constants::AllUsbDevices);
    // This network must outlive the provider's construction: while it holds the filter for all USB
    // devices, a second network on the same filter cannot be created.
    DeviceNetwork::INetwork holder;
    library.createNetwork(filter, holder);
    ASSERT_TRUE(holder);

    const std::string text =
        "TrackingDataProvider::TrackingDataProvider(): Failed to create Kestrovanix Device Network";
    EXPECT_EQ(buildError(), text);
    EXPECT_EQ(trackingBits(), 1u << 1);
    EXPECT_EQ(logged(critical, text), 1u);
    // The failed constructor leaves no object of the tracking library behind.
    EXPECT_EQ(fake.liveObjects, 0);
}

TEST_F(ProviderConstructionTest, AnEmptyCotaskConstructorSetsBitFour) {
    fake.emptyConstructor = true;
    const std::string text =
        "TrackingDataProvider::TrackingDataProvider(): Failed to create Kestrovanix Zyl Tracking Cotask Constructor";
    EXPECT_EQ(buildError(), text);
    EXPECT_EQ(trackingBits(), 1u << 4);
    EXPECT_EQ(logged(critical, text), 1u);
}

TEST_F(ProviderConstructionTest, ARefusedPlacementSetsBitThreeAndPassesTheLibrarysError) {
    fake.placementError = "placement: not a version-0 record";
    // The caller gets the library's own words; the provider's description of the failed step goes
    // only to the log.
    EXPECT_EQ(buildError(), "placement: not a version-0 record");
    EXPECT_EQ(trackingBits(), 1u << 3);
    EXPECT_EQ(logged(critical, "TrackingDataProvider::TrackingDataProvider(): Failed to create placement"), 1u);
    EXPECT_EQ(fake.liveObjects, 0);
}

TEST_F(ProviderConstructionTest, AnEnvironmentWhosePluginIsMissingSetsBitTwo) {
    // The fixture provides the arbitrary 2D plugin but not the one this code asks for. Only the
    // start of the loader's message is compared, as the rest depends on the system.
    _settings.environmentCode = TrackerSettings::defaultEnvironmentCode;
    const std::optional<std::string> error = buildError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Failed to load dynamic library: ", 0), 0u) << *error;
    EXPECT_EQ(trackingBits(), 1u << 2);
    for (const LogLine& line : _log->lines()) EXPECT_NE(line.level, critical) << line.text;
}

TEST_F(ProviderConstructionTest, ABadTrackerAddressFailsWithTheLibrarysMessageAndNoBit) {
    // 256 is one more than a part of an IPv4 address can hold.
    TrackingDataProvider::setTrackerAddress("127.0.0.256");
    const std::optional<std::string> error = buildError();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(trackingBits(), 0u);
}

TEST_F(ProviderConstructionTest, ASetTrackerAddressIsLoggedAsAWarning) {
    TrackingDataProvider::setTrackerAddress(trackerAddress);
    build();
    EXPECT_EQ(logged(spdlog::level::warn,
                     "TrackingDataProvider::TrackingDataProvider(): tracker address 127.0.0.2 accepted besides USB "
                     "trackers"),
              1u);
    EXPECT_EQ(trackingBits(), 0u);
}

}  // namespace
}  // namespace KxTest
