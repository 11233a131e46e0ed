#pragma once

#include <stdexcept>
#include <string>

namespace KestrovanixSerialization {

inline constexpr const char* ErrorPrefix = "KestrovanixSerialization error ";

// Every reader failure carries the same prefix so callers can tell record faults apart.
[[noreturn]] inline void throwError(const std::string& what) {
    throw std::runtime_error(ErrorPrefix + what);
}

[[noreturn]] inline void throwNeedVersionConverter() {
    throw std::runtime_error("need VersionConverter implementation");
}

}  // namespace KestrovanixSerialization
