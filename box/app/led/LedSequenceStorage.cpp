/*
 * Defines the LED patterns as constant frame lists, the two-frame ones through pulse(). A repeat
 * count of -1 loops without end; 5 and 1 let a sequence end, upon which the message source moves
 * on and the operational source starts it over. The frame vectors are built at program start, so
 * static initialisers in other source files cannot count on them being ready.
 */
#include "led/LedSequenceStorage.h"

namespace {

using Kestrovanix::Driver::LedColors::Black;
using std::chrono::milliseconds;

constexpr LedColor red{255, 0, 0};
constexpr LedColor green{0, 255, 0};
constexpr LedColor blue{0, 0, 255};
constexpr LedColor white{255, 255, 255};
constexpr LedColor pink{255, 192, 203};
constexpr LedColor orange{255, 165, 0};
constexpr LedColor yellow{255, 255, 0};
constexpr LedColor magenta{255, 0, 255};
constexpr LedColor cyan{0, 255, 255};

// The colour for `on`, then black for `off`: one blink or one breath.
LedSequence pulse(LedColor color, milliseconds on, milliseconds off, std::int32_t repeatCount, std::int32_t type) {
    // Under LinearLerp the first frame fades from the colour to black and the second fades back,
    // so a breath starts at its brightest. Under Binary the colour holds, then the LED is dark.
    return LedSequence({{color, on}, {Black, off}}, repeatCount, type);
}

constexpr milliseconds ms(long long count) {
    return milliseconds{count};
}

}  // namespace

// One breath lasts 10 s: 128 at the start, 64 after 2500 ms, 0 at 5000 ms, then back up.
const LedSequence LedSequenceStorage::initializing =
    pulse({128, 128, 128}, ms(5000), ms(5000), -1, LedSequence::LinearLerp);
// This pattern and the next three take 2 s a breath and differ in colour alone.
const LedSequence LedSequenceStorage::noZyl = pulse({128, 0, 0}, ms(1000), ms(1000), -1, LedSequence::LinearLerp);
const LedSequence LedSequenceStorage::tracking3DoF =
    pulse({0, 0, 128}, ms(1000), ms(1000), -1, LedSequence::LinearLerp);
const LedSequence LedSequenceStorage::tracking6DoF =
    pulse({0, 128, 0}, ms(1000), ms(1000), -1, LedSequence::LinearLerp);
const LedSequence LedSequenceStorage::errorBlink =
    pulse({128, 0, 128}, ms(1000), ms(1000), -1, LedSequence::LinearLerp);
// Five passes of 500 ms end after 2500 ms, the last 250 ms of them dark; the three confirmations
// share this timing.
const LedSequence LedSequenceStorage::newSettingsNotFound =
    pulse({0, 0, 128}, ms(250), ms(250), 5, LedSequence::Binary);
const LedSequence LedSequenceStorage::newSettingsDeclined =
    pulse({128, 0, 0}, ms(250), ms(250), 5, LedSequence::Binary);
const LedSequence LedSequenceStorage::newSettingsAccepted =
    pulse({0, 128, 0}, ms(250), ms(250), 5, LedSequence::Binary);

// The lit frames sit at indexes 0, 2, 4 and 6, a layout that recolouring them depends on. One pass
// takes 7 * 500 + 2000 = 5500 ms; the long dark frame separates one round of blinks from the next.
const LedSequence LedSequenceStorage::error({{green, ms(500)},
                                             {Black, ms(500)},
                                             {green, ms(500)},
                                             {Black, ms(500)},
                                             {green, ms(500)},
                                             {Black, ms(500)},
                                             {green, ms(500)},
                                             {Black, ms(2000)}},
                                            1, LedSequence::Binary);

// In a fade, a frame's duration is the time taken to reach the next colour. The run red, green,
// red, blue, green has no black between, so those colours blend directly. The pass takes 28 s.
const LedSequence LedSequenceStorage::testLinear(
    {{red, ms(1000)},     {Black, ms(1000)},  {green, ms(1000)}, {Black, ms(1000)},  {blue, ms(1000)},
     {Black, ms(1000)},   {white, ms(1000)},  {Black, ms(2000)}, {red, ms(1000)},    {green, ms(1000)},
     {red, ms(1000)},     {blue, ms(1000)},   {green, ms(1000)}, {Black, ms(2000)},  {pink, ms(1000)},
     {Black, ms(1000)},   {orange, ms(1000)}, {Black, ms(1000)}, {yellow, ms(1000)}, {Black, ms(1000)},
     {magenta, ms(1000)}, {Black, ms(1000)},  {cyan, ms(1000)},  {Black, ms(3000)}},
    1, LedSequence::LinearLerp);

// Nine colours of 1000 ms, eight gaps of 500 ms and the closing 3000 ms make 16 s.
const LedSequence LedSequenceStorage::testBinary({{red, ms(1000)},
                                                  {Black, ms(500)},
                                                  {green, ms(1000)},
                                                  {Black, ms(500)},
                                                  {blue, ms(1000)},
                                                  {Black, ms(500)},
                                                  {white, ms(1000)},
                                                  {Black, ms(500)},
                                                  {pink, ms(1000)},
                                                  {Black, ms(500)},
                                                  {orange, ms(1000)},
                                                  {Black, ms(500)},
                                                  {yellow, ms(1000)},
                                                  {Black, ms(500)},
                                                  {magenta, ms(1000)},
                                                  {Black, ms(500)},
                                                  {cyan, ms(1000)},
                                                  {Black, ms(3000)}},
                                                 1, LedSequence::Binary);
