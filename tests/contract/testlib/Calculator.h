#pragma once
// Interfaces of the contract test library (shared by the library and its clients).

#include <kestrovanix/contract/Contract.h>

namespace KxTest {

using namespace Kestrovanix::InterfaceContract;

struct Point {
    float x, y, z;
};

// Kinds of failure that ICalculator::fail throws.
enum FailKind : uint32_t {
    FailInvalidArgument = 0,
    FailNonStandard = 1,
    FailContractException = 2,
    FailBadAlloc = 3,
    FailRuntimeError = 4,
};

KX_INTERFACE(ICalculator, IInterface, "5E0D8C41-2B7A-4F0E-9A63-1C2D3E4F5061",
             (add, In<int32_t>, In<int32_t>, Out<int32_t>), (fail, In<uint32_t>, InString), (echo, InString, OutString),
             (reverse, InArray<uint8_t>, OutArray<uint8_t>), (isPositive, In<int32_t>, Out<LongBool>),
             (length, In<Point>, Out<float>), (scaled, InRef<Point>, In<float>, Out<Point>),
             (makeChild, OutItf<ICalculator>), (keep, InItf<IInterface>), (dropKept), (liveObjects, Out<uint32_t>),
             (modulePath, OutString), (accumulateIfPositive, In<int32_t>, InOut<int32_t>));

KX_INTERFACE(IVersioned, IInterface, "5E0D8C41-2B7A-4F0E-9A63-1C2D3E4F5062", (version, OutString));

}  // namespace KxTest
