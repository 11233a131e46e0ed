#pragma once
// The plug-in as the box binds it: by its file, and by name through the selector beside it.

#include <kestrovanix/pillars/ILibrary.h>
#include <kestrovanix/pillars/PillarsSerialization.h>
#include <kestrovanix/selector/ILibrary.h>
#include <kestrovanix/serialization/Base64Converter.h>

#include <kestrovanix/testsupport/Failure.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace PillarsTest {

using namespace Kestrovanix::InterfaceContract;
using Kestrovanix::Zyl::Environment::IEnvironment;
using Kestrovanix::Zyl::Environment::MarkerIndex;
namespace Pillars = Kestrovanix::Zyl::Environment::Pillars;

inline Pillars::ILibrary loadPlugin() {
    return getLibraryInterface<Pillars::ILibrary>(KX_PILLARS_PLUGIN);
}

inline IEnvironment createThroughSelector(const std::string& data) {
    auto selector = getLibraryInterface<Kestrovanix::Zyl::Environment::Selector::ILibrary>(KX_SELECTOR);
    IEnvironment environment;
    selector.createEnvironment("KestrovanixZylEnvironmentPillars~" + data, environment);
    return environment;
}

using KxTest::failureOf;

// Layout texts written straight from the record, past the checks of serialize.
inline std::string layoutText(const std::vector<Pillars::DirectedPillar>& pillars, const Pillars::Scheme& scheme) {
    return KestrovanixSerialization::Base64Converter::encode(Pillars::Serialization::serialize(pillars, scheme));
}

}  // namespace PillarsTest
