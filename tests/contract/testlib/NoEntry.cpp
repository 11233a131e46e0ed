// A library without an entry point.

extern "C" __attribute__((visibility("default"))) int notAnEntryPoint() {
    return 1;
}
