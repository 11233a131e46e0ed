#pragma once

namespace Kestrovanix::Driver::LedColors {

// One colour of the status LED, channel by channel in the order red, green, blue (0 off).
template <class Red, class Green, class Blue>
struct Color {
    Red red{};
    Green green{};
    Blue blue{};
    bool operator==(const Color&) const = default;
};

inline constexpr Color<unsigned char, unsigned char, unsigned char> Black{0, 0, 0};

}  // namespace Kestrovanix::Driver::LedColors

// The colour every LED part uses: 8 bits per channel, 255 full.
using LedColor = Kestrovanix::Driver::LedColors::Color<unsigned char, unsigned char, unsigned char>;
