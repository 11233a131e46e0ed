/*
 * Turns stream types, task statuses, versions, features and broadcast records into text for fmt.
 * Two constexpr functions map enum values to names, and the fmt::formatter specialisations call
 * them or write their fields directly. Each specialisation defines just format, so parsing of the
 * format spec comes from the shared base. Enum values without a name get a fallback text instead
 * of failing.
 */
#pragma once
// Text forms of the link's own types in log messages.

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/link/Services.h>

namespace Kestrovanix::DeviceNetwork::Details {

constexpr std::string_view streamTypeName(Interop::StreamBlock::Type type) {
    switch (type) {
        case Interop::StreamBlock::Type::Event:
            return "Event";
        case Interop::StreamBlock::Type::State:
            return "State";
    }
    // Reached when a cast has produced a value other than 0 or 1; the switch has no default.
    return "Wrong StreamBlock type";
}

constexpr std::string_view taskStatusName(Services::detail::ServiceStatusTaskData::TaskStatus status) {
    // Indexed by the numeric status, so the order must follow the enum values 0 to 3. The views
    // point at string literals and stay valid after the return.
    constexpr std::string_view names[] = {"Created", "Run", "Finished", "Fail"};
    const auto index = static_cast<uint8_t>(status);
    // The status is a raw device byte, so it is checked before indexing: 3 gives "Fail", 4 gives
    // the fallback.
    return index < std::size(names) ? names[index] : "Wrong task status";
}

}  // namespace Kestrovanix::DeviceNetwork::Details

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::Interop::Version>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const Kestrovanix::DeviceNetwork::Interop::Version& v, Context& context) const {
        return fmt::format_to(context.out(), "{}.{}.{}", v.major, v.minor, v.patch);
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::Interop::StreamBlock::Type>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(Kestrovanix::DeviceNetwork::Interop::StreamBlock::Type type, Context& context) const {
        const std::string_view name = Kestrovanix::DeviceNetwork::Details::streamTypeName(type);
        // Returns the iterator past the copied text, where fmt continues writing.
        return std::copy(name.begin(), name.end(), context.out());
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::Services::detail::ServiceStatusTaskData::TaskStatus>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(Kestrovanix::DeviceNetwork::Services::detail::ServiceStatusTaskData::TaskStatus status,
                Context& context) const {
        const std::string_view name = Kestrovanix::DeviceNetwork::Details::taskStatusName(status);
        return std::copy(name.begin(), name.end(), context.out());
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::Services::detail::Features>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(Kestrovanix::DeviceNetwork::Services::detail::Features feature, Context& context) const {
        // The fallback drops the number, so all unrecognised feature bytes read the same in the
        // log.
        const std::string_view name =
            feature == Kestrovanix::DeviceNetwork::Services::detail::Features::HeaderCompression ? "HeaderCompression"
                                                                                                 : "Unknown";
        return std::copy(name.begin(), name.end(), context.out());
    }
};

template <>
struct fmt::formatter<Kestrovanix::DeviceNetwork::Services::detail::ServiceBroadcastData>
    : Kestrovanix::DeviceNetwork::Details::IgnoredSpecFormatter {
    template <class Context>
    auto format(const Kestrovanix::DeviceNetwork::Services::detail::ServiceBroadcastData& record,
                Context& context) const {
        // The type goes through the StreamBlock::Type formatter above. The list prints as 30
        // binary digits, position 0 rightmost: flags 0x80000005 give "State" and 27 zeros followed
        // by 101. The direction bit is not printed.
        return fmt::format_to(context.out(), "Id = {}; Size {}; Type {}; Complete list {}", record.id, record.size,
                              record.type(), std::bitset<30>(record.completeList()));
    }
};
