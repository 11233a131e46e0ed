#pragma once
// Truth value crossing the contract: true is all bits set, false is 0.

#include <cstdint>
#include <type_traits>

namespace Kestrovanix::InterfaceContract {

struct LongBool {
    uint32_t value;

    LongBool() = default;
    constexpr LongBool(bool b) : value(b ? 0xFFFFFFFFu : 0u) {}
    // A reader takes any non-zero value as true.
    constexpr operator bool() const { return value != 0; }
};

static_assert(sizeof(LongBool) == 4);
static_assert(std::is_trivially_copyable_v<LongBool> && std::is_standard_layout_v<LongBool>);

}  // namespace Kestrovanix::InterfaceContract
