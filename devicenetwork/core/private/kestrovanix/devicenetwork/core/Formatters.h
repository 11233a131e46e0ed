/*
 * Lets log calls pass the library's enums, ids and filters straight to fmt, which picks a
 * specialisation by argument type while the call is compiled, so a source file that logs one of
 * these types needs this header first. The specialisations share one parse step that skips the
 * options, and differ in how they write the value. Each writes into the context's output and
 * returns the position after its last character, where fmt goes on with the rest of the message.
 */
#pragma once
// Text forms of the library's own types in log messages. Format options in the placeholder
// are accepted and have no effect.

#include <kestrovanix/contract/InterfaceID.h>
#include <kestrovanix/devicenetwork/LogLevel.h>
#include <kestrovanix/devicenetwork/UsbDeviceFilter.h>
#include <kestrovanix/devicenetwork/core/IpDeviceRawFilter.h>

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>

namespace Kestrovanix::DeviceNetwork::Details {

struct IgnoredSpecFormatter {
    constexpr auto parse(fmt::format_parse_context& context) {
        // Stops on the closing brace without consuming it, as fmt expects of parse: for "{:>8}" it
        // steps over ">8" and returns the position of "}".
        auto it = context.begin();
        while (it != context.end() && *it != '}') ++it;
        return it;
    }
};

// "Trace" ... "Off"; empty for values past Off.
constexpr std::string_view logLevelName(LogLevel level) {
    // Indexed by the enum's numeric value, so the order must follow LogLevel from 0 (Trace) to 6
    // (Off). The views point at string literals and stay valid after the return.
    constexpr std::string_view names[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical", "Off"};
    const auto index = static_cast<uint32_t>(level);
    // Index 6 gives "Off" and 7 gives the empty view; as the index is unsigned, this one
    // comparison covers both ends of the range.
    return index < std::size(names) ? names[index] : std::string_view();
}

}  // namespace Kestrovanix::DeviceNetwork::Details

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::LogLevel>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(Kestrovanix::DeviceNetwork::LogLevel level, Context& context) const {
        const std::string_view name = Kestrovanix::DeviceNetwork::Details::logLevelName(level);
        return std::copy(name.begin(), name.end(), context.out());
    }
};

// Lower-case hex in GUID grouping, inside double quotes.
template <>
struct fmt::formatter<Kestrovanix::InterfaceContract::InterfaceID>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const Kestrovanix::InterfaceContract::InterfaceID& id, Context& context) const {
        const auto* d = id.data4;
        // The widths keep leading zeros, so a data1 of 0x1a prints as 0000001a. The first two
        // bytes of data4 form the fourth group and the other six the last.
        return fmt::format_to(context.out(),
                              "\"{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\"", id.data1,
                              id.data2, id.data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    }
};

// "Kestrovanix" for the tracker vendor, empty for any other.
template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::UsbVendorId>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(Kestrovanix::DeviceNetwork::UsbVendorId vid, Context& context) const {
        const std::string_view name =
            vid == Kestrovanix::DeviceNetwork::Constants::TrackerVendorId ? "Kestrovanix" : "";
        return std::copy(name.begin(), name.end(), context.out());
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::UsbDeviceFilter>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const Kestrovanix::DeviceNetwork::UsbDeviceFilter& filter, Context& context) const {
        // Hands each field back to fmt, so it prints as its own type's formatter decides, whatever
        // options the outer placeholder had.
        return fmt::format_to(context.out(), "Vid = {} Pid = {}:{}", filter.vid, filter.pid, filter.pidMask);
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::IpDeviceRawFilter>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const Kestrovanix::DeviceNetwork::IpDeviceRawFilter& filter, Context& context) const {
        return fmt::format_to(context.out(), "{}:{}", filter.address.ToString(), filter.mask.ToString());
    }
};

// Bit 29 first.
template <>
struct fmt::formatter<std::bitset<30>> : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const std::bitset<30>& bits, Context& context) const {
        // A set holding the value 5 prints as 27 zeros followed by 101.
        const std::string text = bits.to_string();
        return std::copy(text.begin(), text.end(), context.out());
    }
};
