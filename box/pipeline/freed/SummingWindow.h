#pragma once
// The last N values with the running sum of what is stored. Storage is taken once, at
// construction, so pushing never allocates.

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>

#include <cstddef>
#include <vector>

namespace Kestrovanix {
namespace SummingWindowDetail {

template <class T>
T zero() {
    return T{};
}

// The default quaternion is the identity, not zero.
template <>
inline KestrovanixMath::quaternion<float> zero() {
    return {0, 0, 0, 0};
}

template <class T>
const T& stored(const T& value, const T&) {
    return value;
}

// q and -q are one orientation, and the engine may hand out either after a re-match; stored
// on the side of the sum, they add up instead of cancelling.
inline KestrovanixMath::quaternion<float> stored(const KestrovanixMath::quaternion<float>& value,
                                                 const KestrovanixMath::quaternion<float>& sum) {
    return dot(value, sum) < 0 ? -value : value;
}

}  // namespace SummingWindowDetail

template <class T>
class SummingWindow {
public:
    explicit SummingWindow(std::size_t capacity) : _entries(capacity) {}

    // When full, the oldest entry leaves first. A window without room keeps nothing.
    void push(const T& value) {
        if (_entries.empty()) return;
        const T entry = SummingWindowDetail::stored(value, _sum);
        if (_count == _entries.size()) {
            _sum = _sum - _entries[_head];
            _head = (_head + 1) % _entries.size();
        } else {
            ++_count;
        }
        _entries[(_head + _count - 1) % _entries.size()] = entry;
        _sum = _sum + entry;
    }

    void clear() {
        _count = 0;
        _head = 0;
        _sum = SummingWindowDetail::zero<T>();
    }

    std::size_t size() const { return _count; }
    std::size_t capacity() const { return _entries.size(); }
    const T& sum() const { return _sum; }
    // i = 0 is the oldest entry, as stored.
    const T& operator[](std::size_t i) const { return _entries[(_head + i) % _entries.size()]; }
    const T& newest() const { return (*this)[_count - 1]; }

private:
    std::vector<T> _entries;
    std::size_t _count = 0;
    std::size_t _head = 0;
    T _sum = SummingWindowDetail::zero<T>();
};

}  // namespace Kestrovanix
