#pragma once
// Shared pieces of the selector and frame tests.

#include "plugin/TestEnvironment.h"

#include <kestrovanix/selector/ILibrary.h>

#include <kestrovanix/testsupport/Failure.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace KxTest {

namespace Selector = Kestrovanix::Zyl::Environment::Selector;

// The folder of copies: the selector, the test plug-in under its own name and under the
// horizontal-grid plug-in's name.
inline const std::string PluginFolder = KX_PLUGIN_DIR;
inline const std::string SelectorCopy = PluginFolder + "libKestrovanixZylEnvironmentSelector.so";
inline const std::string TestPlugin = PluginFolder + "libKxTestEnvironment.so";

// A provider living in the test program that answers with a callback and keeps every data
// text it was given.
class ScriptedProvider : public Implements<ScriptedProvider, InterfacedObject, IEnvironmentConstructor> {
public:
    using Script = std::function<void(std::string_view data, IEnvironment& environment)>;
    explicit ScriptedProvider(Script script = {}) : _script(std::move(script)) {}

    void createEnvironment(std::string_view data, IEnvironment& environment) {
        received.emplace_back(data);
        if (_script) _script(data, environment);
    }

    std::vector<std::string> received;

private:
    Script _script;
};

inline std::string testData(const IEnvironment& environment) {
    std::string text;
    environment.queryInterface<ITestEnvironment>().data(text);
    return text;
}

inline std::string servingFile(const IEnvironment& environment) {
    std::string file;
    environment.queryInterface<ITestEnvironment>().libraryFile(file);
    return file;
}

}  // namespace KxTest
