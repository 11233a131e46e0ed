/*
 * Turns an elapsed time into a colour. getColorByTime() picks hard steps or fades by
 * colorChangeType, and both variants rest on getFrameIdByTime(), which folds the time into one
 * pass and finds the frame and the share of it played. Nothing is cached, so a change to the
 * public fields counts from the next call.
 */
#include "led/LedSequence.h"

#include <limits>
#include <stdexcept>
#include <utility>

using std::chrono::milliseconds;

LedSequence::LedSequence(std::vector<LedSequenceFrame> frames, std::int32_t repeatCount, std::int32_t colorChangeType)
    : frames(std::move(frames)), repeatCount(repeatCount), colorChangeType(colorChangeType) {}

bool LedSequence::getColorByTime(milliseconds time, LedColor& color) const {
    switch (colorChangeType) {
        case Binary:
            return getColorByTimeBinary(time, color);
        case LinearLerp:
            return getColorByTimeLinearLerp(time, color);
        default:
            throw std::runtime_error("LedSequence::getColorByTime(): color change type is not supported)");
    }
}

bool LedSequence::getColorByTimeBinary(milliseconds time, LedColor& color) const {
    std::uint32_t frameId = 0;
    milliseconds remaining{};
    float progress = 0;
    if (!getFrameIdByTime(time, frameId, remaining, progress)) return false;
    color = frames[frameId].color;
    return true;
}

bool LedSequence::getColorByTimeLinearLerp(milliseconds time, LedColor& color) const {
    std::uint32_t frameId = 0;
    milliseconds remaining{};
    float progress = 0;
    if (!getFrameIdByTime(time, frameId, remaining, progress)) return false;
    // The last frame fades back into the first, so a looping fade has no seam.
    const std::size_t next = (frameId + 1) % frames.size();
    color = lerpColor(frames[frameId].color, frames[next].color, progress);
    return true;
}

milliseconds LedSequence::getSequenceTime() const {
    milliseconds sum{0};
    for (const LedSequenceFrame& frame : frames) sum += frame.duration;
    return sum;
}

milliseconds LedSequence::getSequenceTotalTime() const {
    return getSequenceTotalTime(getSequenceTime());
}

milliseconds LedSequence::getSequenceTotalTime(milliseconds sequenceTime) const {
    if (repeatCount < 0) return milliseconds::max();
    // Has to come before the overflow check, which divides the limit by repeatCount. Dividing
    // instead of multiplying keeps that check from overflowing itself.
    if (repeatCount == 0) return milliseconds{0};
    // A pass so long that the passes overflow plays as long as one can count.
    if (sequenceTime.count() > std::numeric_limits<milliseconds::rep>::max() / repeatCount) return milliseconds::max();
    return sequenceTime * repeatCount;
}

bool LedSequence::getFrameIdByTime(milliseconds time, std::uint32_t& frameId, milliseconds& remaining,
                                   float& progress) const {
    const milliseconds sequenceTime = getSequenceTime();
    const milliseconds totalTime = getSequenceTotalTime(sequenceTime);
    if (repeatCount >= 0 && time > totalTime) return false;

    milliseconds local = time;
    // At the exact end the remainder would be 0 and show the first frame again. Five passes of 250
    // + 250 ms end at 2500: local becomes 500, no frame matches in the loop, and the last frame is
    // returned at progress 1.
    if (time == totalTime) {
        local = sequenceTime;
    } else if (sequenceTime.count() != 0) {
        // The condition keeps a pass of no length out of the modulo. With frames of 250 + 250 ms,
        // time 1300 becomes 300: second frame, 200 ms remaining, progress 0.2.
        local = time % sequenceTime;
    }

    // A boundary falls to the frame after it; a frame of no length is stepped over.
    milliseconds end{0};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        end += frames[i].duration;
        if (local < end) {
            frameId = static_cast<std::uint32_t>(i);
            remaining = end - local;
            progress = 1.0f - static_cast<float>(remaining.count()) / static_cast<float>(frames[i].duration.count());
            return true;
        }
    }
    if (frames.empty() || local != end)
        throw std::runtime_error("LedSequence::getFrameIdByTime(): time is out of range");
    // Only the end of a pass gets here: local equals the sum of the frames, which includes time 0
    // when every frame has no length.
    frameId = static_cast<std::uint32_t>(frames.size() - 1);
    remaining = milliseconds{0};
    progress = 1.0f;
    return true;
}

LedColor LedSequence::lerpColor(const LedColor& from, const LedColor& to, float share) {
    const auto channel = [share](unsigned char a, unsigned char b) {
        // The difference is taken as int because it can be negative: 128 to 0 at share 0.25 gives
        // 128 - 32 = 96.
        return static_cast<unsigned char>(static_cast<float>(a) + share * static_cast<float>(int{b} - int{a}));
    };
    return {channel(from.red, to.red), channel(from.green, to.green), channel(from.blue, to.blue)};
}
