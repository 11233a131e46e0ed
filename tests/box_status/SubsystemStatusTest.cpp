/*
 * Pins down how a subsystem status stores its error bits: which positions setBit accepts, that
 * setting or clearing one bit leaves its neighbours alone, and that threads working on different
 * bits do not undo each other. The tests write through setBit and read the stored value back from
 * the public atomic. The LED controller is a null pointer or a bare address here, so these calls
 * have to work without a live controller.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "status/GpioSubsystemStatus.h"
#include "status/NetworkSubsystemStatus.h"
#include "status/SettingsSubsystemStatus.h"
#include "status/TrackingSubsystemStatus.h"

namespace {

// Only its address is kept; the status never calls it.
LedController* ledAt(void* place) {
    return static_cast<LedController*>(place);
}

TEST(SubsystemStatusTest, PositionAboveSevenIsRefusedAndChangesNothing) {
    TrackingSubsystemStatus status(nullptr);
    status.setBit(0, true);
    status.setBit(2, true);
    try {
        // 8 is the first position past the top, as the valid ones run from 0 to 7.
        status.setBit(8, true);
        FAIL() << "setBit(8) was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SubsystemStatus::setBit(): position is out of range");
    }
    // Bits 0 and 2 give 1 + 4 = 5; a position wrapped round to 0 or stored before the check would
    // show here or in the missing exception.
    EXPECT_EQ(status.bits.load(), 0b101);
}

TEST(SubsystemStatusTest, BitSevenIsTheTopBit) {
    NetworkSubsystemStatus status(nullptr);
    status.setBit(7, true);
    EXPECT_EQ(status.bits.load(), 0x80);
}

TEST(SubsystemStatusTest, ClearingGpioBitTwoLeavesTheOthers) {
    GpioSubsystemStatus status(nullptr);
    status.bits = 0b1011;
    status.setBit(2, true);
    EXPECT_EQ(status.bits.load(), 0b1111);
    status.setBit(2, false);
    EXPECT_EQ(status.bits.load(), 0b1011);
    // Clearing a bit that is already clear must change nothing: a toggle would bring back 0b1111.
    status.setBit(2, false);
    EXPECT_EQ(status.bits.load(), 0b1011);
}

TEST(SubsystemStatusTest, ThreadsSettingDifferentBitsLoseNone) {
    SettingsSubsystemStatus status(nullptr);
    std::vector<std::thread> threads;
    // Eight threads share one value but own one bit each, so a plain read, change and write back
    // would sometimes restore a neighbour's old bit.
    for (unsigned long bit = 0; bit < 8; ++bit) {
        threads.emplace_back([&status, bit] {
            for (int i = 0; i < 2000; ++i) {
                status.setBit(bit, true);
                status.setBit(bit, false);
            }
            status.setBit(bit, bit % 2 == 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The last write leaves the even bits set: 1 + 4 + 16 + 64 = 85 = 0x55.
    EXPECT_EQ(status.bits.load(), 0x55);
}

TEST(SubsystemStatusTest, EachKindKeepsItsLedAndActsAsAStatus) {
    static_assert(std::is_base_of_v<SubsystemStatus, SettingsSubsystemStatus>);
    static_assert(std::is_base_of_v<SubsystemStatus, TrackingSubsystemStatus>);
    static_assert(std::is_base_of_v<SubsystemStatus, NetworkSubsystemStatus>);
    static_assert(std::is_base_of_v<SubsystemStatus, GpioSubsystemStatus>);
    int led = 0;
    SettingsSubsystemStatus settings(ledAt(&led));
    GpioSubsystemStatus gpio(ledAt(&led));
    for (SubsystemStatus* status : {static_cast<SubsystemStatus*>(&settings), static_cast<SubsystemStatus*>(&gpio)}) {
        EXPECT_EQ(status->ledController, ledAt(&led));
        EXPECT_EQ(status->bits.load(), 0);
        status->setBit(1, true);
        EXPECT_EQ(status->bits.load(), 0b10);
    }
}

}  // namespace
