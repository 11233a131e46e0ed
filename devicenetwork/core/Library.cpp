/*
 * Turns the root object's calls into calls on the filter, network, logger and sniffer code,
 * writing results to the caller's out references and reporting failures by exception.
 */
#include "Library.h"

#include <kestrovanix/devicenetwork/core/DeviceFilter.h>
#include <kestrovanix/devicenetwork/core/TrafficCallback.h>
#include <kestrovanix/devicenetwork/network/Network.h>

#include <fmt/format.h>

namespace Kestrovanix::DeviceNetwork {
namespace {
constexpr int VersionMajor = 9;
constexpr int VersionMinor = 3;
constexpr int VersionPatch = 4;
}  // namespace

using InterfaceContract::ObjectPtr;

void Library::createFilter(IDeviceFilter& filter) {
    filter = ObjectPtr<DeviceFilter>::create().as<IDeviceFilter>();
}

void Library::createNetwork(const IDeviceFilter& filter, INetwork& network) {
    // Checked first because Network::createNetwork calls through the filter straight away.
    if (!filter)
        throw InterfaceContract::Exception(InterfaceContract::Codes::Pointer,
                                           "Can't create network without device filter");
    // Assigned only after the call returns, so an exception leaves network as it was.
    network = Network::createNetwork(filter);
}

void Library::getVersion(std::string& version) {
    // Gives "9.3.4" with the constants above.
    version = fmt::format("{}.{}.{}", VersionMajor, VersionMinor, VersionPatch);
}

void Library::setLogLevel(LogLevel level) {
    Network::setLogLevel(level);
}

void Library::setSniffer(const Sniffer::ISniffer& sniffer) {
    TrafficCallback::getInstance().setSniffer(sniffer);
}

}  // namespace Kestrovanix::DeviceNetwork
