#pragma once

#include "kestrovanix/mesh/CircularMesh.h"

namespace Kestrovanix::Zyl::GeometrySettings::Test {

// The mesh of radius 0.75 that the tests share, built once.
inline const CircularMesh& mesh() {
    static const CircularMesh m(0.75);
    return m;
}

}  // namespace Kestrovanix::Zyl::GeometrySettings::Test
