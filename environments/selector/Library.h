#pragma once

#include <kestrovanix/selector/ILibrary.h>

#include <string_view>

namespace Kestrovanix::Zyl::Environment::Selector {

// The selector's library object: stateless, one per getLibraryInterface call; every object
// works on the process-wide registry under its recursive mutex.
class Library : public InterfaceContract::Implements<Library, InterfaceContract::InterfacedObject, ILibrary> {
public:
    void registerEnvironmentProvider(std::string_view name, const IEnvironmentConstructor& provider);
    void unregisterEnvironmentProvider(std::string_view name);
    // The mutex stays held through parsing, loading and the provider's own work, so a
    // provider may call the selector again on the same thread.
    void createEnvironment(std::string_view code, IEnvironment& environment);
};

}  // namespace Kestrovanix::Zyl::Environment::Selector
