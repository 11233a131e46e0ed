#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pairwise conflicts among at most MaxSize items, so that a group of items fits one
// 64-bit VerticeSet. Only the strict upper triangle is stored, row after row.
class ConflictMatrix {
public:
    static constexpr unsigned long MaxSize = 64;

    // All pairs start compatible; more than MaxSize items throw std::length_error.
    explicit ConflictMatrix(unsigned long n);

    unsigned long size() const noexcept { return _size; }

    // Pairs are unordered; i == j or an index past the size throws std::out_of_range.
    bool isConflicting(unsigned long i, unsigned long j) const;
    void setConflicting(unsigned long i, unsigned long j);

    // Every maximal group of mutually compatible items, each as ascending item indices.
    // Items that conflict with all others belong to no group.
    std::vector<std::vector<unsigned long>> solve() const;

private:
    std::size_t position(unsigned long i, unsigned long j) const;

    unsigned long _size;
    std::vector<std::uint8_t> _entries;
};
