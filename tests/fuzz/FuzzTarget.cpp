/*
 * Entry point for libFuzzer; aborting makes an inconsistent round trip count as a crash.
 */
#include "FuzzEntry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzzRecordReaders(data, size) || !fuzzSettingsReader(data, size)) {
        std::abort();
    }
    return 0;
}
