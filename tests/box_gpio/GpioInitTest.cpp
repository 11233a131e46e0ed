/*
 * Checks how users share GPIO chip 4 through the reference count behind GpioInit, and what
 * printGpioInfo writes for the chips it finds. A fake backend takes the place of the hardware and
 * records opens, closes and labels, so a test can compare addRef and release with what reached the
 * chip. The count belongs to the process rather than to a test, so a test has to give back the
 * references it takes. The listing tests reuse the same fixture with other chips and capture
 * standard output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeGpio.h"
#include "gpio/GpioInit.h"
#include "gpio/LgGpio.h"

namespace {

using KxTest::FakeGpio;

const std::string label = "kestrovanix_norvo";

// Returns an empty string when the call throws nothing. Exceptions other than runtime_error pass
// through and fail the test.
std::string errorOf(void (*call)()) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class GpioInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        _fake.reset();
        _fake.addChip(4, 32);
    }
    void TearDown() override {
        int handle = -1;
        // getHandle also succeeds when a failed release left the chip open, so this catches that
        // state as well as a missing release.
        EXPECT_FALSE(GpioInit::getHandle(handle)) << "a test left a reference";
        _fake.reset();
    }

    FakeGpio& _fake = FakeGpio::install();
};

TEST_F(GpioInitTest, TwoUsersShareOneOpenLabelledChip) {
    GpioInit::addRef();
    GpioInit::addRef();
    int handle = -1;
    ASSERT_TRUE(GpioInit::getHandle(handle));
    EXPECT_GE(handle, 0);
    EXPECT_EQ(_fake.opens(4), 1);
    EXPECT_EQ(_fake.userLabels(4), std::vector<std::string>{label});

    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(4), 1);
    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(4), 0);
    EXPECT_EQ(_fake.closes(4), 1);
    EXPECT_EQ(_fake.userLabels(4), (std::vector<std::string>{label, ""}));
    EXPECT_FALSE(GpioInit::getHandle(handle));
}

TEST_F(GpioInitTest, AReleaseWithoutReferenceClosesNothing) {
    GpioInit::release();
    GpioInit::check();
    EXPECT_EQ(_fake.closes(4), 0);
    EXPECT_TRUE(_fake.userLabels(4).empty());
    // The count is 0 again: the next reference opens the chip and its release closes it.
    GpioInit::addRef();
    EXPECT_EQ(_fake.opens(4), 1);
    GpioInit::release();
    EXPECT_EQ(_fake.closes(4), 1);
}

TEST_F(GpioInitTest, AMissingChipLeavesNoReference) {
    _fake.removeChip(4);
    EXPECT_EQ(errorOf(&GpioInit::addRef), "GpioInit::addRef(): lgGpiochipOpen() failed");
    int handle = -1;
    EXPECT_FALSE(GpioInit::getHandle(handle));
    // A release after the failure has no label to clear on a handle that does not exist.
    EXPECT_EQ(errorOf(&GpioInit::release), "");
    EXPECT_TRUE(_fake.userLabels(4).empty());

    _fake.addChip(4, 32);
    GpioInit::addRef();
    // One open although addRef ran twice: the failed attempt must not leave the count at 1, or
    // this reference would skip the open.
    EXPECT_EQ(_fake.opens(4), 1);
    EXPECT_TRUE(GpioInit::getHandle(handle));
    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(4), 0);
}

TEST_F(GpioInitTest, ALabelFailureLeavesTheChipClosed) {
    _fake.failCall(FakeGpio::Call::SetUser, -EIO);
    EXPECT_EQ(errorOf(&GpioInit::addRef), "GpioInit::addRef(): lgGpioSetUser() failed");
    EXPECT_EQ(_fake.opens(4), 1);
    // The open succeeded before the label failed, so addRef has to close the handle itself;
    // otherwise it would leak, as no reference is left to release it.
    EXPECT_EQ(_fake.openHandles(4), 0);
    int handle = -1;
    EXPECT_FALSE(GpioInit::getHandle(handle));

    GpioInit::addRef();
    EXPECT_EQ(_fake.userLabels(4), std::vector<std::string>{label});
    GpioInit::release();
}

TEST_F(GpioInitTest, ALabelThatCannotBeClearedKeepsTheChipOpenForTheNextUser) {
    GpioInit::addRef();
    // Set after addRef, whose own label call would otherwise use up the one-time failure.
    _fake.failCall(FakeGpio::Call::SetUser, -EIO);
    EXPECT_EQ(errorOf(&GpioInit::release), "GpioInit::release(): lgGpioSetUser() failed");
    int handle = -1;
    EXPECT_TRUE(GpioInit::getHandle(handle));
    EXPECT_EQ(_fake.openHandles(4), 1);

    // The next first reference labels the chip that is still open instead of opening it again.
    GpioInit::addRef();
    EXPECT_EQ(_fake.opens(4), 1);
    EXPECT_EQ(_fake.userLabels(4), (std::vector<std::string>{label, label}));
    GpioInit::release();
    EXPECT_EQ(_fake.openHandles(4), 0);
}

TEST_F(GpioInitTest, ThreadsTakingReferencesKeepTheChipOpenExactlyWhileReferenced) {
    std::atomic<int> closedWhileReferenced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                GpioInit::addRef();
                int handle = -1;
                // Checked between this thread's own addRef and release, so releases on other
                // threads must not bring the handle count to 0 here.
                if (!GpioInit::getHandle(handle) || _fake.openHandles(4) != 1) ++closedWhileReferenced;
                GpioInit::release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(closedWhileReferenced, 0);
    EXPECT_EQ(_fake.openHandles(4), 0);
    // How often the chip opens depends on how the 8 * 200 = 1600 pairs overlap, so only the
    // balance and a minimum of one are fixed.
    EXPECT_EQ(_fake.opens(4), _fake.closes(4));
    EXPECT_GE(_fake.opens(4), 1);
}

class PrintGpioInfoTest : public GpioInitTest {
protected:
    void SetUp() override {
        GpioInitTest::SetUp();
        _fake.addChip(0, 2, "chipa", "labela");
        _fake.addChip(1, 1, "chipb", "labelb");
        _fake.removeChip(4);
    }

    // What printGpioInfo wrote before it threw, and what it threw.
    std::pair<std::string, std::string> print() {
        testing::internal::CaptureStdout();
        // errorOf catches the exception, so the capture is ended below even when the listing
        // throws; the text has to be fetched after the call.
        const std::string error = errorOf(&GpioInit::printGpioInfo);
        return {testing::internal::GetCapturedStdout(), error};
    }
};

TEST_F(PrintGpioInfoTest, ListsEveryChipAndLineUntilAChipDoesNotOpen) {
    const int holder = lgGpiochipOpen(0);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(lgGpioSetUser(holder, "probe"), 0);
    ASSERT_EQ(lgGpioClaimInput(holder, LG_SET_PULL_DOWN, 1), 0);

    const auto [text, error] = print();
    EXPECT_EQ(text,
              "name: chipa, lines: 2, label: labela\n"
              "name: chipa-0, user: , offset: 0, lflags: 0\n"
              "name: chipa-1, user: probe, offset: 1, lflags: 517\n"
              "\n"
              "\n"
              "name: chipb, lines: 1, label: labelb\n"
              "name: chipb-0, user: , offset: 0, lflags: 0\n"
              "\n"
              "\n");
    EXPECT_EQ(error, "GpioListener::runGpioListener(): lgGpiochipOpen() failed");
    EXPECT_EQ(_fake.openHandles(0), 1);
    EXPECT_EQ(_fake.openHandles(1), 0);
}

TEST_F(PrintGpioInfoTest, ChipAndLineFailures) {
    _fake.failCall(FakeGpio::Call::ChipInfo, -EIO, 0);
    _fake.failCall(FakeGpio::Call::LineInfo, -EIO, 0);
    const auto [text, error] = print();
    EXPECT_EQ(text,
              "lgGpioGetChipInfo failed on chip 0\n"
              "\n"
              "name: chipb, lines: 1, label: labelb\n");
    EXPECT_EQ(error, "GpioListener::runGpioListener(): lgGpioGetLineInfo() failed");
    EXPECT_EQ(_fake.openHandles(0), 0);
    EXPECT_EQ(_fake.openHandles(1), 0);
}

}  // namespace
