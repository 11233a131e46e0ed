#pragma once

#include <kestrovanix/serialization/Error.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace KestrovanixSerialization {

using Bytes = std::vector<std::uint8_t>;

// A read position inside a buffer whose end is known: every read is checked against the
// end, so a short or hostile record fails instead of being read past.
class Cursor {
public:
    // An empty buffer counts as a missing one: there is no record to read in it.
    Cursor(const std::uint8_t* begin, const std::uint8_t* end) : _begin(begin), _position(begin), _end(end) {
        if (begin == nullptr || begin == end) {
            throwError("buf != nullptr");
        }
        if (end < begin) {
            throwError("buffer end lies before its start");
        }
    }

    explicit Cursor(std::span<const std::uint8_t> bytes) : Cursor(bytes.data(), bytes.data() + bytes.size()) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(_end - _position); }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(_position - _begin); }

    std::span<const std::uint8_t> take(std::size_t count) {
        if (count > remaining()) {
            throwError("record truncated: " + std::to_string(count) + " bytes needed at offset " +
                       std::to_string(offset()) + ", " + std::to_string(remaining()) + " left");
        }
        std::span<const std::uint8_t> taken(_position, count);
        _position += count;
        return taken;
    }

    std::uint8_t takeByte() { return take(1)[0]; }

private:
    const std::uint8_t* _begin;
    const std::uint8_t* _position;
    const std::uint8_t* _end;
};

}  // namespace KestrovanixSerialization
