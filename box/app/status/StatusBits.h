#pragma once
// The error bits of the four subsystem statuses (bit 0 is the least significant), with who sets
// and who clears each. No other bit is ever set. The LED shows the lowest set bit of each status.

namespace StatusBits {

namespace Settings {
// Set by the run loop when it finds no settings at start and waits for them; the whole byte is
// cleared when new settings are applied.
constexpr unsigned long missing = 0;
}  // namespace Settings

// The whole tracking byte is cleared at the start of every run, so these describe the current run.
namespace Tracking {
// A run-time library could not be bound (tracking data provider).
constexpr unsigned long library = 0;
// The device network could not be created (tracking data provider).
constexpr unsigned long network = 1;
// The environment could not be created (tracking data provider); the run loop then waits for new
// settings.
constexpr unsigned long environment = 2;
// The placement could not be created (tracking data provider); the run loop then waits too.
constexpr unsigned long placement = 3;
// The cotask constructor could not be created, the tracking task could not be started, or a state
// could not be read from it (tracking data provider).
constexpr unsigned long task = 4;
}  // namespace Tracking

// The whole network byte is cleared at the start of every run; the send bit also by the next
// datagram that goes out.
namespace Network {
// The UDP socket could not be created or its broadcast option set (FreeD output).
constexpr unsigned long socket = 0;
// The destination could not be built from the settings (FreeD output).
constexpr unsigned long destination = 1;
// A datagram could not be sent (FreeD output).
constexpr unsigned long send = 2;
}  // namespace Network

// The whole GPIO byte is cleared at the start of every run.
namespace Gpio {
// The sync input lines could not be claimed or their alert installed (GPIO listener).
constexpr unsigned long syncInput = 1;
// No sync edge for 3 s in genlock mode (sender's watchdog); also cleared by the next edge.
constexpr unsigned long noSignal = 2;
}  // namespace Gpio

}  // namespace StatusBits
