#include "Library.h"

#include <kestrovanix/selector/EnvironmentConstructorSelector.h>
#include <kestrovanix/selector/EnvironmentSelector.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::Environment::Selector {

// The one registry of the process, and the lock that guards it.
EnvironmentConstructorSelector _selector;
std::recursive_mutex _selectorMutex;

void Library::registerEnvironmentProvider(std::string_view name, const IEnvironmentConstructor& provider) {
    if (!provider) throw std::runtime_error("Can not register null environment provider");
    std::lock_guard lock(_selectorMutex);
    _selector.registerEnvironmentProvider(std::string(name), provider);
}

void Library::unregisterEnvironmentProvider(std::string_view name) {
    std::lock_guard lock(_selectorMutex);
    _selector.unregisterEnvironmentProvider(std::string(name));
}

void Library::createEnvironment(std::string_view code, IEnvironment& environment) {
    const std::string text(code);
    std::lock_guard lock(_selectorMutex);
    const auto [name, data] = EnvironmentSelector::parse(text);
    // A provider loaded from a file is not kept: the next call loads it again.
    IEnvironmentConstructor provider = _selector.getEnvironmentConstructor(name);
    if (!provider) {
        throw InterfaceContract::Exception(InterfaceContract::Codes::Fail, "Failed to load dynamic library: " + name);
    }
    // A failure comes back with the provider's own code and message.
    provider.createEnvironment(data, environment);
}

}  // namespace Kestrovanix::Zyl::Environment::Selector

KX_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Environment::Selector::Library,
                       Kestrovanix::Zyl::Environment::Selector::ILibrary)
