// The cotask constructors over a network in the test's hands: supported nodes, and how a task
// start ends when the network gives no task or fails.
#include "FakeNetwork.h"

#include "cotasks/CotaskConstructors.h"

#include <gtest/gtest.h>

namespace Kestrovanix::CotaskTest {
namespace {

ITrackingDataCotaskConstructor dataConstructor() {
    return ObjectPtr<TrackingDataCotaskConstructorInterfaceImplementation>::create()
        .as<ITrackingDataCotaskConstructor>();
}

// Calls findSupportedNodes through the table with a sizing function that counts its calls.
struct SizedNodes {
    std::vector<NodeHandle> nodes;
    std::vector<std::uint32_t> sizes;
    // Gives the callee the buffer to write its nodes into. The vector is resized first, because
    // resizing may move its storage, and a count of zero has no buffer to offer.
    static void* setSize(void* self, std::uint32_t count) {
        auto& me = *static_cast<SizedNodes*>(self);
        me.sizes.push_back(count);
        me.nodes.resize(count);
        return count > 0 ? me.nodes.data() : nullptr;
    }
};

TEST(CotaskConstructorTest, SupportedNodesKeepTheNetworksOrder) {
    auto [fake, network] = FakeNetwork::make();
    const auto constructor = dataConstructor();
    // The stale entry shows that an empty result clears the caller's list.
    std::vector<NodeHandle> nodes{99};
    constructor.findSupportedNodes(network, nodes);
    EXPECT_TRUE(nodes.empty());

    SizedNodes sized;
    const ICotaskConstructor base = constructor.queryInterface<ICotaskConstructor>();
    ASSERT_TRUE(base);
    // The raw call consumes one reference, so it gets a copy of its own. Its slot is cleared
    // afterwards, or the destructor would release that reference a second time.
    INetwork forCall = network;
    EXPECT_EQ(base.get()->table->findSupportedNodes(base.raw(), forCall.raw(), {&sized, &SizedNodes::setSize}), 0u);
    forCall.rawSlot()[0] = nullptr;  // the callee took the call's reference over
    // An empty result still makes exactly one sizing call, with 0; that call is what clears a
    // caller's list.
    EXPECT_EQ(sized.sizes, (std::vector<std::uint32_t>{0}));

    fake->nodes = {5, 2, 7};
    fake->supporting = {7, 5};
    constructor.findSupportedNodes(network, nodes);
    EXPECT_EQ(nodes, (std::vector<NodeHandle>{5, 7}));
    // Starts as true, so the false expected for node 2 has to be written by the call.
    LongBool supported{true};
    constructor.isSupported(network, 2, supported);
    EXPECT_FALSE(supported);
    constructor.isSupported(network, 7, supported);
    EXPECT_EQ(supported.value, 0xFFFFFFFFu);

    // Node 2 stands between the two supported nodes, so the failure comes after 5 was already
    // found. A list filled in place would be left as {5}.
    fake->deadNode = 2;
    try {
        constructor.findSupportedNodes(network, nodes);
        ADD_FAILURE() << "a dead node did not fail the list";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Node is dead");
    }
    EXPECT_EQ(nodes, (std::vector<NodeHandle>{5, 7}));  // no partial list
}

TEST(CotaskConstructorTest, ANullNetworkFailsEveryOperation) {
    const auto constructor = dataConstructor();
    const INetwork none;
    std::vector<NodeHandle> nodes;
    LongBool supported{false};
    ITrackingDataCotask cotask;
    auto callback = ObjectPtr<RecordingCallback>::create().as<ITrackingDataCallback>();
    // Runs one operation and requires both the code and the message. Returning normally counts as
    // a failure too.
    const auto expectNullNetwork = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "a null network was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), Codes::Pointer);
            EXPECT_EQ(e.message(), "Network pointer is null");
        }
    };
    expectNullNetwork([&] { constructor.findSupportedNodes(none, nodes); });
    expectNullNetwork([&] { constructor.isSupported(none, 1, supported); });
    expectNullNetwork([&] { constructor.startTask(none, 1, callback, cotask); });
}

TEST(CotaskConstructorTest, AStartWithoutATaskOrAFailedStartLeavesNoCotask) {
    auto [fake, network] = FakeNetwork::make();
    const auto constructor = dataConstructor();
    auto callback = ObjectPtr<RecordingCallback>::create();
    // The count is 1 while only the test holds the callback. A cotask left over from a start would
    // hold it as well and raise the count.
    const auto held = [&] { return callback->domainCount(); };

    // The fake then returns normally without filling the out-reference. That is no error:
    // startTask must return too, with an empty cotask.
    fake->giveDownstream = false;
    ITrackingDataCotask cotask;
    constructor.startTask(network, 3, callback.as<ITrackingDataCallback>(), cotask);
    EXPECT_FALSE(cotask);
    EXPECT_EQ(held(), 1u);

    fake->giveDownstream = true;
    // Code and message must come through startTask unchanged.
    fake->startFailure = Exception(0x80070020, "Node 3 is busy.");
    try {
        constructor.startTask(network, 3, callback.as<ITrackingDataCallback>(), cotask);
        ADD_FAILURE() << "a refused start succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 0x80070020u);
        EXPECT_EQ(e.message(), "Node 3 is busy.");
    }
    EXPECT_EQ(held(), 1u);

    // Has to be cleared first, since the old exception would also satisfy EXPECT_THROW and hide
    // whether the 100-byte calibration record is refused.
    fake->startFailure.reset();
    fake->calibration.resize(100);
    EXPECT_THROW(constructor.startTask(network, 3, callback.as<ITrackingDataCallback>(), cotask), Exception);
    EXPECT_EQ(held(), 1u);
}

}  // namespace
}  // namespace Kestrovanix::CotaskTest
