#pragma once

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/UsbDeviceFilter.h>

namespace Kestrovanix::DeviceNetwork {

// Which devices a network may take. Readers fail with 0x80004005 at the end of their list,
// which is how a network reads a filter back (index 0, 1, ... until a call fails).
KX_INTERFACE(IDeviceFilter, InterfaceContract::IInterface, "9E6BDB45-E7CB-4F46-A5EE-CE7353A734C9",
             (addUsbDevice, In<UsbDeviceFilter>),
             // ip text, mask text: IPv4 dotted-decimal; nothing is appended unless both parse.
             (addIpDevice, InString, InString), (getUsbDevice, In<uint32_t>, Out<UsbDeviceFilter>),
             (getIpDevice, In<uint32_t>, OutString), (getIpDeviceMask, In<uint32_t>, OutString));

}  // namespace Kestrovanix::DeviceNetwork
