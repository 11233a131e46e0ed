// Runs a warmed-up default cotask for the given number of steps (0: set-up only), for
// callgrind to count: (instructions of N steps - instructions of 0) / N per step. Exits 1 when
// a step allocated.
#include "CotaskStepRig.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const long steps = argc > 1 ? std::stol(argv[1]) : 10000;
    Kestrovanix::CotaskTest::CotaskStepRig rig;
    KxTest::countingAllocations = true;
    for (long i = 0; i < steps; ++i) rig.step();
    KxTest::countingAllocations = false;
    const std::size_t allocations = KxTest::allocationCount.load();
    std::printf("%ld steps, %zu allocations\n", steps, allocations);
    return allocations == 0 ? 0 : 1;
}
