/*
 * Makes Library the class behind the entry point, offered as ILibrary.
 */
#include "Library.h"

KX_LIBRARY_ENTRY_POINT(Kestrovanix::Zyl::Tracking::Library, Kestrovanix::Zyl::Tracking::ILibrary)
