#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// Sliding window over the last values added, with running sums so that the mean
// and the per-component variance cost O(1). Storage is a fixed array of values
// used as a ring; `_index` is the oldest value once the window is full.
template <typename Value, typename Storage>
class AveragerWithDispersionBase {
public:
    static constexpr std::size_t capacity = std::tuple_size_v<Storage>;

    // Adds v; returns the value that left the window, or zero while it filled up.
    Value addValue(const Value& v) {
        if (_count < capacity) {
            _sum += v;
            _sumOfSquares += squared(v);
            _storage[_count] = v;
            ++_count;
            return {};
        }
        const Value leaving = _storage[_index];
        _sum -= leaving;
        _sumOfSquares -= squared(leaving);
        _storage[_index] = v;
        _sum += v;
        _sumOfSquares += squared(v);
        _index = (_index + 1) % capacity;
        return leaving;
    }

    // Per-component variance of the window; zero for an empty window and where
    // rounding would make it negative.
    Value dispersion() const {
        using T = std::remove_cvref_t<decltype(Value{}[0])>;
        const T n = static_cast<T>(_count);
        Value r;
        for (std::size_t i = 0; i < Value::size(); ++i) {
            const T mean = _sum[i] / n;
            const T variance = _sumOfSquares[i] / n - mean * mean;
            r[i] = variance > T(0) ? variance : T(0);
        }
        return r;
    }

    const Value& sum() const { return _sum; }
    std::uint64_t count() const { return _count; }

private:
    static Value squared(const Value& v) {
        Value r;
        for (std::size_t i = 0; i < Value::size(); ++i) r[i] = v[i] * v[i];
        return r;
    }

    Storage _storage{};
    Value _sum{};
    Value _sumOfSquares{};
    std::uint64_t _index = 0;
    std::uint64_t _count = 0;
};

using AveragerWithDispersion = AveragerWithDispersionBase<vector<double, 3>, std::array<vector<double, 3>, 100>>;

}  // namespace KestrovanixMath
