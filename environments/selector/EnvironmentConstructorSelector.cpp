#include <kestrovanix/selector/EnvironmentConstructorSelector.h>

#include <algorithm>

namespace Kestrovanix::Zyl {

namespace {

// The file name is built from the name, so anything that could step out of the folder
// ("/", "..") or is not a plug-in name at all never reaches the loader.
bool isPluginName(const std::string& name) {
    auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    return !name.empty() && std::all_of(name.begin(), name.end(), plain);
}

}  // namespace

void EnvironmentConstructorSelector::registerEnvironmentProvider(const std::string& name,
                                                                 const IEnvironmentConstructor& provider) {
    _providers.insert_or_assign(name, provider);
}

void EnvironmentConstructorSelector::unregisterEnvironmentProvider(const std::string& name) {
    _providers.erase(name);
}

EnvironmentConstructorSelector::IEnvironmentConstructor EnvironmentConstructorSelector::getEnvironmentConstructor(
    const std::string& name) const {
    auto found = _providers.find(name);
    if (found != _providers.end()) return found->second;
    return loadDynamicLibrary(name);
}

EnvironmentConstructorSelector::IEnvironmentConstructor EnvironmentConstructorSelector::loadDynamicLibrary(
    const std::string& name) {
    if (!isPluginName(name)) return {};
    const std::string path = InterfaceContract::PathResolver::getCurrentModulePath() + "lib" + name + ".so";
    return InterfaceContract::getLibraryInterface<IEnvironmentConstructor>(path.c_str());
}

}  // namespace Kestrovanix::Zyl
