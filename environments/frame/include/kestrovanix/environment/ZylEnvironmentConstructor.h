#pragma once

#include <kestrovanix/environment/IEnvironmentConstructor.h>

#include <string>
#include <string_view>

// Base of every environment plug-in's library object. The object holds nothing: environments
// it builds do not refer back to it and may outlive it.
class ZylEnvironmentConstructor : public virtual Kestrovanix::InterfaceContract::InterfacedObject {
public:
    using IEnvironment = Kestrovanix::Zyl::Environment::IEnvironment;

    virtual IEnvironment createEnvironment(const std::string& data) = 0;

    // Slot 3 of the plug-in's library interface. On failure the adapter leaves the caller's
    // environment untouched and the message on this thread.
    void createEnvironment(std::string_view data, IEnvironment& environment) {
        environment = createEnvironment(std::string(data));
    }
};
