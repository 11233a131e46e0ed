// A stand-in for libKestrovanixDeviceNetwork.so that the service's lab run puts in the service's
// working folder when asked for the device network's debug lines: it binds the real library named
// by KX_NETWORK_LIBRARY and passes every call on, a log level above debug lowered to debug. The
// service sets warning on every network it creates; a link's start is logged at info and a node's
// completion at debug.

#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/devicenetwork/ILibrary.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::InterfaceContract;

ILibrary realLibrary() {
    const char* path = std::getenv("KX_NETWORK_LIBRARY");
    if (path == nullptr) throw std::runtime_error("KX_NETWORK_LIBRARY is not set");
    ILibrary library = getLibraryInterface<ILibrary>(path);
    if (!library) throw std::runtime_error(std::string("cannot bind ") + path);
    return library;
}

class DebugLevelLibrary : public Implements<DebugLevelLibrary, InterfacedObject, ILibrary> {
public:
    void createFilter(IDeviceFilter& filter) { _library.createFilter(filter); }
    void createNetwork(const IDeviceFilter& filter, INetwork& network) { _library.createNetwork(filter, network); }
    void getVersion(std::string& version) { _library.getVersion(version); }
    void setLogLevel(LogLevel level) { _library.setLogLevel(std::min(level, LogLevel::Debug)); }

private:
    ILibrary _library = realLibrary();
};

}  // namespace

KX_LIBRARY_ENTRY_POINT(DebugLevelLibrary, Kestrovanix::DeviceNetwork::ILibrary)
