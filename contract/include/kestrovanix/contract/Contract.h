#pragma once
// Everything a deliverable needs of the interface contract.

#include <kestrovanix/contract/ExceptionCode.h>
#include <kestrovanix/contract/Future.h>
#include <kestrovanix/contract/Interface.h>
#include <kestrovanix/contract/InterfaceID.h>
#include <kestrovanix/contract/LibraryLoader.h>
#include <kestrovanix/contract/LongBool.h>
#include <kestrovanix/contract/Object.h>
#include <kestrovanix/contract/Runtime.h>
