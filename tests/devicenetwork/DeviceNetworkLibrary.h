#pragma once
// The built libKestrovanixDeviceNetwork, bound by path as the service program binds it (the
// tests run in the output folder).

#include <kestrovanix/devicenetwork/ILibrary.h>
#include <kestrovanix/devicenetwork/LogFactory.h>

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace DeviceNetworkTest {

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::InterfaceContract;

inline constexpr const char* LibraryPath = "./libKestrovanixDeviceNetwork.so";

// A new library object, through the loader template.
ILibrary loadLibrary();

// The library's exported logger factory, found with dlsym.
struct LogFactory {
    std::shared_ptr<spdlog::logger> (*getLog)(const std::string& name);
    void (*setLogConstructor)(LogConstructor constructor);
    LogConstructor defaultLogConstructor;
};
const LogFactory& logFactory();

// The code and message of a contract call, 0 and empty when it succeeds.
std::pair<ExceptionCode, std::string> callResult(const std::function<void()>& call);

}  // namespace DeviceNetworkTest
