#pragma once

namespace KestrovanixSerialization {

// The converter of a Versioned record that has no older version: only its own version reads.
struct DummyVersionConverter {};

}  // namespace KestrovanixSerialization
