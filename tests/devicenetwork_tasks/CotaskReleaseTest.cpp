// The release path of a task client: a finalizer that raises is logged, and the release
// returns normally (AddRef and Release cannot fail).
#include "LogRecorder.h"

#include <kestrovanix/devicenetwork/Cotask.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using InterfaceContract::ObjectPtr;

class FailingFinalizers final : public Client::Cotask {
public:
    explicit FailingFinalizers(bool& destroyed) : _destroyed(destroyed) {}
    ~FailingFinalizers() override { _destroyed = true; }

private:
    void kdnFinalize() override { throw std::runtime_error("network side failed to end"); }
    void userFinalize() override { throw 7; }

    bool& _destroyed;
};

TEST(CotaskReleaseTest, ARaisingFinalizerIsLoggedLeavesTheTaskUnfinishedAndTheObjectIsReleased) {
    LogRecorder log;
    bool destroyed = false;
    auto user = ObjectPtr<FailingFinalizers, 0>::create(destroyed);
    auto network = ObjectPtr<FailingFinalizers, 1>::share(user.get());
    ASSERT_NO_THROW(network.reset());
    EXPECT_EQ(log.count("Release of reference domain 1: partialDestroy failed: network side failed to end"), 1u);
    EXPECT_FALSE(user->isTaskFinished());  // kdnFinalize raised before the flag was set
    ICotask face = user.as<ICotask>();
    user.reset();
    InterfaceContract::LongBool finished = true;
    face.isTaskFinished(finished);
    EXPECT_FALSE(static_cast<bool>(finished));
    ASSERT_NO_THROW(face.reset());
    EXPECT_EQ(log.count("Release of reference domain 0: partialDestroy failed: unknown exception"), 1u);
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test
