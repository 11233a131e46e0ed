// A library whose entry point fails and leaves garbage in the out slot.

#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t getLibraryInterface(void*, void** out) {
    if (out != nullptr) *out = reinterpret_cast<void*>(uintptr_t{0xDEAD});
    return 0x80004005u;
}
