#pragma once

#include <kestrovanix/environment/IEnvironmentConstructor.h>

#include <string>
#include <unordered_map>

namespace Kestrovanix::Zyl {

// Providers of environments by plug-in name: those registered at run time (names are exact
// bytes), else the plug-in file of that name beside this library. Not locked: its owner
// guards it.
class EnvironmentConstructorSelector {
public:
    using IEnvironmentConstructor = Environment::IEnvironmentConstructor;

    // Replaces (and so releases) a provider already registered under name.
    void registerEnvironmentProvider(const std::string& name, const IEnvironmentConstructor& provider);
    void unregisterEnvironmentProvider(const std::string& name);

    // The registered provider, else the plug-in file's; empty when neither is there.
    IEnvironmentConstructor getEnvironmentConstructor(const std::string& name) const;

    // "lib" + name + ".so" beside this library; empty when it cannot be loaded. Only names of
    // letters, digits and '_' are looked for, so a name can never lead out of that folder.
    static IEnvironmentConstructor loadDynamicLibrary(const std::string& name);

private:
    std::unordered_map<std::string, IEnvironmentConstructor> _providers;
};

}  // namespace Kestrovanix::Zyl
