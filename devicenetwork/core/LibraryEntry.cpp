// The exported face of libKestrovanixDeviceNetwork: its entry point and its fault handler.
// The logger factory is exported from Log.cpp.

#include "Library.h"

KX_LIBRARY_ENTRY_POINT(Kestrovanix::DeviceNetwork::Library, Kestrovanix::DeviceNetwork::ILibrary)

namespace Kestrovanix::Debug {

void hardFaultCallback() {
    Details::trapOrPark();
}

}  // namespace Kestrovanix::Debug
