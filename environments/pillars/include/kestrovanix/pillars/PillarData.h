#pragma once

#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Kestrovanix::Zyl::Environment::Pillars {

// A pillar as it crosses the library's interfaces, 24 bytes per array element.
struct PillarData {
    KestrovanixMath::vector<float, 3> position;
    std::uint32_t kind;
    float angle01;
    float fov01;
};

static_assert(sizeof(PillarData) == 24);
static_assert(offsetof(PillarData, position) == 0);
static_assert(offsetof(PillarData, kind) == 12);
static_assert(offsetof(PillarData, angle01) == 16);
static_assert(offsetof(PillarData, fov01) == 20);
static_assert(std::is_trivially_copyable_v<PillarData> && std::is_standard_layout_v<PillarData>);

}  // namespace Kestrovanix::Zyl::Environment::Pillars
