#pragma once
// Interfaces of the test-only environment plug-in, shared by the plug-in and the tests.

#include <kestrovanix/environment/IEnvironmentConstructor.h>

namespace KxTest {

using namespace Kestrovanix::InterfaceContract;
using namespace Kestrovanix::Zyl::Environment;

// The plug-in's own library interface.
KX_INTERFACE(ITestLibrary, IEnvironmentConstructor, "7C3E1A52-94D0-4B6F-8E21-3A5D7F9C0B11", (libraryFile, OutString));

// What a test environment was built from, and by which file.
KX_INTERFACE(ITestEnvironment, IInterface, "7C3E1A52-94D0-4B6F-8E21-3A5D7F9C0B12", (data, OutString),
             (libraryFile, OutString));

// Data texts the plug-in answers with a failure; any other text makes an environment.
inline constexpr const char* FailPrefix = "fail:";     // Exception(NotImplemented, rest of text)
inline constexpr const char* InvalidData = "invalid";  // std::invalid_argument
inline constexpr const char* InvalidDataMessage = "invalid test data";
inline constexpr const char* NothingMade = "none";  // the creation step makes nothing

// The markers every test environment has.
inline const vec3 TestMarkers[] = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};

}  // namespace KxTest
