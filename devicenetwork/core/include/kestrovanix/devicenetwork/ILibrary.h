#pragma once
// The root object of libKestrovanixDeviceNetwork, handed out by its getLibraryInterface.

#include <kestrovanix/contract/Contract.h>
#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/LogLevel.h>
#include <kestrovanix/devicenetwork/Sniffer.h>

namespace Kestrovanix::DeviceNetwork {

KX_INTERFACE(ILibrary, InterfaceContract::IInterface, "70680993-4A03-46A1-971F-80ECAEC693EC",
             (createFilter, OutItf<IDeviceFilter>),
             // An empty filter gives 0x80070057; any other failure to create leaves the out
             // reference empty with code 0, so callers test the reference.
             (createNetwork, InItf<IDeviceFilter>, OutItf<INetwork>), (getVersion, OutString),
             // Values past Off change nothing.
             (setLogLevel, In<LogLevel>));

}  // namespace Kestrovanix::DeviceNetwork
