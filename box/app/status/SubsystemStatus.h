#pragma once

#include <atomic>
#include <cstdint>

class LedController;

// Eight error bits of one subsystem (0: no error). Writers on several threads set and clear their
// own bits; the LED and the run loop read the byte. The derived types only tell the subsystems apart.
class SubsystemStatus {
public:
    explicit SubsystemStatus(LedController* ledController) : ledController(ledController) {}
    virtual ~SubsystemStatus() = default;
    SubsystemStatus(const SubsystemStatus&) = delete;
    SubsystemStatus& operator=(const SubsystemStatus&) = delete;

    // Sets or clears one bit (0..7) in a single read-modify-write; the other bits stay as they are.
    virtual void setBit(unsigned long position, bool value);

    std::atomic<std::uint8_t> bits{0};
    // The LED whose messages the settings subsystem's users queue; not owned.
    LedController* const ledController;
};
