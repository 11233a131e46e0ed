#pragma once

// The whole record format in one include.
#include <kestrovanix/serialization/Array.h>
#include <kestrovanix/serialization/Base64Converter.h>
#include <kestrovanix/serialization/Cursor.h>
#include <kestrovanix/serialization/DummyVersionConverter.h>
#include <kestrovanix/serialization/Element.h>
#include <kestrovanix/serialization/Pod.h>
#include <kestrovanix/serialization/String.h>
#include <kestrovanix/serialization/Structure.h>
#include <kestrovanix/serialization/UVarint.h>
#include <kestrovanix/serialization/Vector.h>
#include <kestrovanix/serialization/Versioned.h>
