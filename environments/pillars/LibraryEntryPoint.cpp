/*
 * Makes the pillars Library, seen through ILibrary, the plug-in's library entry point.
 */
#include "kestrovanix/pillars/Library.h"

#include <kestrovanix/environment/ZylEnvironmentLibrary.h>

KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Environment::Pillars::Library,
                                   Kestrovanix::Zyl::Environment::Pillars::ILibrary)
