// Runs a warmed-up default cotask for the given number of steps (0: set-up only), for
// callgrind to count: (instructions of N steps - instructions of 0) / N per step. Exits 1 when
// a step allocated.
#include "CotaskStepRig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting.load()) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    const long steps = argc > 1 ? std::stol(argv[1]) : 10000;
    Kestrovanix::CotaskTest::CotaskStepRig rig;
    counting = true;
    for (long i = 0; i < steps; ++i) rig.step();
    counting = false;
    std::printf("%ld steps, %ld allocations\n", steps, allocations.load());
    return allocations.load() == 0 ? 0 : 1;
}
