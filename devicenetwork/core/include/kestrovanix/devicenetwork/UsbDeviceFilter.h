#pragma once
// The USB entry of a device filter, and the tracker's vendor id that the library and the
// service program must agree on.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Kestrovanix::DeviceNetwork {

// A USB vendor id; a type of its own so that logs can name the tracker vendor.
enum class UsbVendorId : uint16_t {};

// Crosses the contract by value: 6 bytes, no padding.
struct UsbDeviceFilter {
    UsbVendorId vid;  // must match exactly
    uint16_t pid;
    uint16_t pidMask;  // bits of the product id that must match pid
};

static_assert(sizeof(UsbDeviceFilter) == 6 && alignof(UsbDeviceFilter) == 2);
static_assert(offsetof(UsbDeviceFilter, pid) == 2 && offsetof(UsbDeviceFilter, pidMask) == 4);
static_assert(std::is_trivially_copyable_v<UsbDeviceFilter> && std::is_standard_layout_v<UsbDeviceFilter>);

namespace Constants {

// The one definition of the tracker's vendor id.
inline constexpr UsbVendorId TrackerVendorId{0x2E1A};

// Every tracker on USB: product ids 0x0000 to 0x0FFF of the tracker vendor.
inline constexpr UsbDeviceFilter AllUsbDevices{TrackerVendorId, 0x0000, 0xF000};

}  // namespace Constants
}  // namespace Kestrovanix::DeviceNetwork
