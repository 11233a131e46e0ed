/*
 * Checks LedSequence's time arithmetic from three sides: the ready-made sequences in
 * LedSequenceStorage, small sequences built in place for the edge cases, and lerpColor on its own.
 * A lookup by time either fills its output and returns true, returns false once the sequence is
 * over, or throws. The expected times follow one convention: a frame's end already belongs to the
 * next frame, while the end of the whole sequence still belongs to the last frame.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "led/LedSequence.h"
#include "led/LedSequenceStorage.h"

namespace {

using Kestrovanix::Driver::LedColors::Black;
using std::chrono::milliseconds;

// Gives the message of the runtime_error the lookup throws, or an empty string when it returns
// normally, whether true or false. Exceptions of other types pass through and fail the test.
std::string lookupError(const LedSequence& sequence, milliseconds time) {
    LedColor color{};
    try {
        sequence.getColorByTime(time, color);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

struct ColorCase {
    const char* name;
    const LedSequence& sequence;
    long long timeMs;
    // Empty: the sequence is over at that time.
    std::optional<LedColor> expected;
};

TEST(LedSequenceTest, PredefinedSequencesAnswerTheirColours) {
    // newSettingsAccepted shows the arithmetic: it is lit at 0, black from 250 and lit again at
    // 500, so a pass takes 500 ms and the end at 2500 comes after five passes. 2500 still answers,
    // 2501 does not. The very large time is a whole number of 2000 ms breaths, so it must land on
    // the fully lit start, and it does not fit in 32 bits.
    const ColorCase cases[] = {
        {"breath starts lit", LedSequenceStorage::tracking6DoF, 0, LedColor{0, 128, 0}},
        {"half way down", LedSequenceStorage::tracking6DoF, 500, LedColor{0, 64, 0}},
        {"dark at the boundary", LedSequenceStorage::tracking6DoF, 1000, Black},
        {"half way up", LedSequenceStorage::tracking6DoF, 1500, LedColor{0, 64, 0}},
        {"lit again", LedSequenceStorage::tracking6DoF, 2000, LedColor{0, 128, 0}},
        {"never ends", LedSequenceStorage::tracking6DoF, 86'400'000'000, LedColor{0, 128, 0}},
        {"blink on", LedSequenceStorage::newSettingsAccepted, 0, LedColor{0, 128, 0}},
        {"boundary is the next frame", LedSequenceStorage::newSettingsAccepted, 250, Black},
        {"second pass", LedSequenceStorage::newSettingsAccepted, 500, LedColor{0, 128, 0}},
        {"before the end", LedSequenceStorage::newSettingsAccepted, 2499, Black},
        {"the end is the last frame", LedSequenceStorage::newSettingsAccepted, 2500, Black},
        {"past the end", LedSequenceStorage::newSettingsAccepted, 2501, std::nullopt},
        {"last fade towards red", LedSequenceStorage::testLinear, 27999, LedColor{254, 0, 0}},
        {"fade ends on the first colour", LedSequenceStorage::testLinear, 28000, LedColor{255, 0, 0}},
        {"test pass over", LedSequenceStorage::testLinear, 28001, std::nullopt},
    };
    for (const ColorCase& c : cases) {
        // A marker colour: after a lookup that returns false, the output must still hold it, which
        // value_or checks below in the same line as the real colours.
        const LedColor untouched{1, 2, 3};
        LedColor color = untouched;
        const bool shown = c.sequence.getColorByTime(milliseconds{c.timeMs}, color);
        EXPECT_EQ(shown, c.expected.has_value()) << c.name;
        EXPECT_EQ(color, c.expected.value_or(untouched)) << c.name;
    }
}

TEST(LedSequenceTest, TotalTimesOfThePredefinedSequences) {
    EXPECT_EQ(LedSequenceStorage::testBinary.getSequenceTotalTime(), milliseconds{16000});
    EXPECT_EQ(LedSequenceStorage::testLinear.getSequenceTotalTime(), milliseconds{28000});
    EXPECT_EQ(LedSequenceStorage::error.getSequenceTotalTime(), milliseconds{5500});
    EXPECT_EQ(LedSequenceStorage::newSettingsDeclined.getSequenceTotalTime(), milliseconds{2500});
    // An endless sequence reports the largest value as its total, while getSequenceTime still
    // gives the length of a single pass.
    EXPECT_EQ(LedSequenceStorage::initializing.getSequenceTotalTime(), milliseconds::max());
    EXPECT_EQ(LedSequenceStorage::initializing.getSequenceTime(), milliseconds{10000});
}

TEST(LedSequenceTest, RepeatCountZeroEndsAtOnceOnItsLastFrame) {
    const LedSequence once({{{10, 0, 0}, milliseconds{100}}, {{20, 0, 0}, milliseconds{100}}}, 0, LedSequence::Binary);
    // The starting values differ from the expected ones, so an output the lookup fails to write
    // shows up.
    std::uint32_t frame = 99;
    milliseconds remaining{99};
    float progress = -1;
    // With no repeats the total is 0 ms, so time 0 is already the end: last frame, nothing
    // remaining, progress 1. One millisecond later the sequence is over.
    ASSERT_TRUE(once.getFrameIdByTime(milliseconds{0}, frame, remaining, progress));
    EXPECT_EQ(frame, 1u);
    EXPECT_EQ(remaining, milliseconds{0});
    EXPECT_EQ(progress, 1.0f);
    EXPECT_FALSE(once.getFrameIdByTime(milliseconds{1}, frame, remaining, progress));
    EXPECT_EQ(once.getSequenceTotalTime(), milliseconds{0});
}

TEST(LedSequenceTest, AZeroLengthFrameIsSteppedOverWithoutDividingByZero) {
    const LedSequence steps(
        {{{1, 0, 0}, milliseconds{100}}, {{2, 0, 0}, milliseconds{0}}, {{3, 0, 0}, milliseconds{100}}}, 1,
        LedSequence::Binary);
    std::uint32_t frame = 0;
    milliseconds remaining{};
    float progress = -1;
    // At 100 ms the first frame has just ended and the second spans no time, so the third starts
    // here with its full 100 ms left.
    ASSERT_TRUE(steps.getFrameIdByTime(milliseconds{100}, frame, remaining, progress));
    EXPECT_EQ(frame, 2u);
    EXPECT_EQ(remaining, milliseconds{100});
    EXPECT_EQ(progress, 0.0f);

    // A zero-length last frame is the end: progress 1, not a division by its length.
    const LedSequence tail({{{1, 0, 0}, milliseconds{100}}, {{2, 0, 0}, milliseconds{0}}}, 1, LedSequence::LinearLerp);
    LedColor color{};
    ASSERT_TRUE(tail.getColorByTime(milliseconds{100}, color));
    // The last frame fades towards the first, so progress 1 gives the first frame's colour, not
    // {2, 0, 0}.
    EXPECT_EQ(color, (LedColor{1, 0, 0}));
}

TEST(LedSequenceTest, UnsupportedTypeAndMissingFramesThrow) {
    // Type 2 is neither Binary nor LinearLerp. Construction accepts it, and the error appears only
    // on lookup.
    const LedSequence unknownType({{{1, 1, 1}, milliseconds{100}}}, -1, 2);
    for (long long time : {0LL, 50LL, 1000LL})
        EXPECT_EQ(lookupError(unknownType, milliseconds{time}),
                  "LedSequence::getColorByTime(): color change type is not supported)");

    // Without frames a pass lasts 0 ms, so even time 0 falls in no frame.
    const LedSequence empty({}, -1, LedSequence::Binary);
    EXPECT_EQ(empty.getSequenceTime(), milliseconds{0});
    for (long long time : {0LL, 50LL})
        EXPECT_EQ(lookupError(empty, milliseconds{time}), "LedSequence::getFrameIdByTime(): time is out of range");
}

TEST(LedSequenceTest, LerpTruncatesTowardZero) {
    EXPECT_EQ(LedSequence::lerpColor({0, 0, 0}, {255, 255, 255}, 0.5f), (LedColor{127, 127, 127}));
    // 10 + 0.55 * (0 - 10) = 4.5: truncated, not rounded.
    EXPECT_EQ(LedSequence::lerpColor({10, 0, 200}, {0, 10, 200}, 0.55f), (LedColor{4, 5, 200}));
    EXPECT_EQ(LedSequence::lerpColor({10, 20, 30}, {40, 50, 60}, 0.0f), (LedColor{10, 20, 30}));
    EXPECT_EQ(LedSequence::lerpColor({10, 20, 30}, {40, 50, 60}, 1.0f), (LedColor{40, 50, 60}));
}

TEST(LedSequenceTest, AnOverflowingRepeatCountPlaysWithoutEnd) {
    // Three passes of half the largest value exceed the range of long long; the total must stop at
    // the maximum, the same value an endless sequence reports, instead of wrapping around.
    const LedSequence longPass({{Black, milliseconds{std::numeric_limits<long long>::max() / 2}}}, 3,
                               LedSequence::Binary);
    EXPECT_EQ(longPass.getSequenceTotalTime(), milliseconds::max());
}

}  // namespace
