#pragma once

#include <kestrovanix/devicenetwork/ILibrary.h>

#include <string>

namespace Kestrovanix::DeviceNetwork {

// The root object handed out by getLibraryInterface. Every call of the entry point makes a new
// one; all of them share the process-wide state behind them (networks, sniffer slot, logger).
class Library : public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary,
                                                     Sniffer::ISnifferable> {
public:
    void createFilter(IDeviceFilter& filter);
    void createNetwork(const IDeviceFilter& filter, INetwork& network);
    void getVersion(std::string& version);
    void setLogLevel(LogLevel level);
    void setSniffer(const Sniffer::ISniffer& sniffer);
};

}  // namespace Kestrovanix::DeviceNetwork
