#pragma once

#include <kestrovanix/contract/Contract.h>

#include <cstdint>

namespace Kestrovanix::Zyl::Environment::Pillars {

// A pillar scheme held by value. Its name can be neither read nor set here.
//  - strict match: true when detected pillars must all belong to known pillars; setting any
//    non-zero value means strict.
//  - setNumPillarsKinds: new kinds get no proportions; kinds from that number on go.
//  - getProportions / setProportions of a kind beyond the kind count fail with 0x80070057.
KX_INTERFACE(IScheme, InterfaceContract::IInterface, "143f0dac-4ba6-44c3-ab3f-e096a48c24e5",
             (getNumMarkersPerPillar, Out<std::uint32_t>), (setNumMarkersPerPillar, In<std::uint32_t>),
             (getPillarLength, Out<float>), (setPillarLength, In<float>), (getDefaultFovDeg, Out<float>),
             (setDefaultFovDeg, In<float>), (getPillarsVerticalOffset, Out<float>),
             (setPillarsVerticalOffset, In<float>), (getStrictMatch, Out<InterfaceContract::LongBool>),
             (setStrictMatch, In<InterfaceContract::LongBool>), (setNumPillarsKinds, In<std::uint32_t>),
             (getNumPillarsKinds, Out<std::uint32_t>), (getProportions, In<std::uint32_t>, OutArray<float>),
             (setProportions, InArray<float>, In<std::uint32_t>));

}  // namespace Kestrovanix::Zyl::Environment::Pillars
