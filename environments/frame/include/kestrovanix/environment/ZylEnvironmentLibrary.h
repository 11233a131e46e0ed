#pragma once
// The exported entry point of an environment plug-in.

#include <kestrovanix/environment/ZylEnvironmentConstructor.h>

#include <type_traits>

// Defines getLibraryInterface for a plug-in whose library object LibraryObject hands out its
// library interface LibraryInterface: a non-null unloader is released at once (plug-ins never
// unload themselves) and every call makes a new library object.
#define KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(LibraryObject, LibraryInterface)                                      \
    static_assert(std::is_base_of_v<ZylEnvironmentConstructor, LibraryObject>,                                   \
                  "an environment library object is a ZylEnvironmentConstructor");                               \
    static_assert(std::is_base_of_v<::Kestrovanix::Zyl::Environment::IEnvironmentConstructor, LibraryInterface>, \
                  "an environment library interface derives IEnvironmentConstructor");                           \
    KX_LIBRARY_ENTRY_POINT(LibraryObject, LibraryInterface)
