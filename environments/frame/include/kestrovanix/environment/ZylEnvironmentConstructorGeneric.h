#pragma once

#include <kestrovanix/environment/ZylEnvironmentConstructor.h>

#include <string>

// The creation step of environment type T: an owning reference (empty when nothing could be
// made) to a new T built from the data text. Specialise it for a type without createInstance.
template <class T>
struct ZylEnvironmentFactory {
    static auto create(const std::string& data) { return T::createInstance(data); }
};

template <class T>
class ZylEnvironmentConstructorGeneric : public ZylEnvironmentConstructor {
public:
    using ZylEnvironmentConstructor::createEnvironment;

    IEnvironment createEnvironment(const std::string& data) override {
        using Kestrovanix::InterfaceContract::Exception;
        using Kestrovanix::InterfaceContract::Codes::Fail;
        auto object = ZylEnvironmentFactory<T>::create(data);
        if (!object) throw Exception(Fail, "Failed to constuct environment");
        IEnvironment environment = object.template as<IEnvironment>();
        if (!environment) throw Exception(Fail, "Failed to constuct environment: no such interface");
        // The creation reference goes here; the environment lives on the returned one alone.
        return environment;
    }
};
