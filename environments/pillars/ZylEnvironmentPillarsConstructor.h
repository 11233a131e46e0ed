#pragma once

#include <kestrovanix/pillars/PillarsSerialization.h>

#include <kestrovanix/environment/ZylEnvironmentConstructor.h>

#include <string>
#include <vector>

namespace Kestrovanix::Zyl::Environment::Pillars {

// Builds an environment of type T, made from a pillar list and a scheme, from the data text of
// a pillars layout. Record errors and T's refusal of the layout reach the caller as they are.
template <class T>
class ZylEnvironmentPillarsConstructor : public ZylEnvironmentConstructor {
public:
    using ZylEnvironmentConstructor::createEnvironment;

    IEnvironment createEnvironment(const std::string& data) override {
        std::vector<DirectedPillar> pillars;
        Scheme scheme;
        Serialization::deserialize(KestrovanixSerialization::Base64Converter::decode(data), pillars, scheme);
        auto environment = InterfaceContract::ObjectPtr<T>::create(std::move(pillars), std::move(scheme));
        return environment.template as<IEnvironment>();
    }
};

}  // namespace Kestrovanix::Zyl::Environment::Pillars
