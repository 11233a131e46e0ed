/*
 * Keeps one flag per unordered pair of items and turns the flags into groups. Conflicts can be
 * added but not cleared, so callers mark them all first and call solve last. solve inverts the
 * matrix into a GroupGenerator graph, lets it enumerate the groups as bit sets and unpacks those
 * into index lists.
 */
#include <kestrovanix/patterns/ConflictMatrix.h>

#include <kestrovanix/patterns/GroupGenerator.h>

#include <bit>
#include <stdexcept>
#include <string>
#include <utility>

ConflictMatrix::ConflictMatrix(unsigned long n) : _size(n) {
    if (n > MaxSize) {
        throw std::length_error(std::to_string(n) + " is greater than ConflictMatrix::MaxSize " +
                                std::to_string(MaxSize));
    }
    _entries.assign(n * (n - 1) / 2, 0);
}

std::size_t ConflictMatrix::position(unsigned long i, unsigned long j) const {
    if (i > j) std::swap(i, j);
    if (i == j || j >= _size) {
        throw std::out_of_range("ConflictMatrix: no pair (" + std::to_string(i) + ", " + std::to_string(j) +
                                ") among " + std::to_string(_size) + " items");
    }
    // Rows before i hold i * _size - i * (i + 1) / 2 pairs; with 4 items, (1, 3) lands at 4 - 1 +
    // 1 = 4, behind (0, 1), (0, 2), (0, 3) and (1, 2).
    return i * _size - i * (i + 1) / 2 + (j - i - 1);
}

bool ConflictMatrix::isConflicting(unsigned long i, unsigned long j) const {
    return _entries[position(i, j)] != 0;
}

void ConflictMatrix::setConflicting(unsigned long i, unsigned long j) {
    _entries[position(i, j)] = 1;
}

std::vector<std::vector<unsigned long>> ConflictMatrix::solve() const {
    GroupGenerator generator(_size);
    for (unsigned long i = 0; i < _size; ++i) {
        for (unsigned long j = i + 1; j < _size; ++j) {
            if (!isConflicting(i, j)) generator.setCompatible(i, j);
        }
    }
    VerticeSet candidates = 0;
    for (unsigned long i = 0; i < _size; ++i) {
        // An item without partners must stay out, as extendGroup would return it as a group of
        // one.
        if (generator.compatible(i) != 0) candidates |= VerticeSet{1} << i;
    }

    std::vector<std::vector<unsigned long>> groups;
    for (VerticeSet set : generator.extendGroup(candidates, 0, 0, 0)) {
        std::vector<unsigned long>& group = groups.emplace_back();
        for (; set != 0; set &= set - 1) group.push_back(static_cast<unsigned long>(std::countr_zero(set)));
    }
    return groups;
}
