#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "led/LedColors.h"

struct LedSequenceFrame {
    // The colour at the start of the frame.
    LedColor color;
    std::chrono::milliseconds duration;
};

// Timed colour frames played once, repeatCount times or forever, as hard steps or linear fades.
// Stateless: the LED sources own the clocks and ask which colour shows at an elapsed time. Times
// are milliseconds since the sequence started, never negative; milliseconds::max() means no end.
class LedSequence {
public:
    enum ColorChangeType : std::int32_t { Binary = 0, LinearLerp = 1 };

    LedSequence(std::vector<LedSequenceFrame> frames, std::int32_t repeatCount, std::int32_t colorChangeType);

    // False beyond the end, with color untouched. Throws std::runtime_error for a colour change
    // type other than Binary and LinearLerp, and for a sequence without frames.
    virtual bool getColorByTime(std::chrono::milliseconds time, LedColor& color) const;
    virtual bool getColorByTimeBinary(std::chrono::milliseconds time, LedColor& color) const;
    virtual bool getColorByTimeLinearLerp(std::chrono::milliseconds time, LedColor& color) const;
    // One pass of the frame list.
    virtual std::chrono::milliseconds getSequenceTime() const;
    // All passes: max() when repeatCount is negative, 0 when it is 0.
    virtual std::chrono::milliseconds getSequenceTotalTime() const;
    virtual std::chrono::milliseconds getSequenceTotalTime(std::chrono::milliseconds sequenceTime) const;
    // False beyond the end. Otherwise the frame shown at the time, the time left in it and the share
    // of it already played (0 at its start); a frame boundary belongs to the next frame, the end to
    // the last frame at progress 1.
    virtual bool getFrameIdByTime(std::chrono::milliseconds time, std::uint32_t& frameId,
                                  std::chrono::milliseconds& remaining, float& progress) const;

    // Each channel from + share * (to - from), truncated toward zero.
    static LedColor lerpColor(const LedColor& from, const LedColor& to, float share);

    std::vector<LedSequenceFrame> frames;
    std::int32_t repeatCount;
    std::int32_t colorChangeType;
};
