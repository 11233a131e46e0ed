/*
 * Enumerates the maximal cliques of a compatibility graph held as one bit mask per item. Edges go
 * in through setCompatible; extendGroup then grows a group item by item, recursing on the
 * neighbours of the item just added. Items already tried move from candidates to excluded, which
 * keeps a set from being reported twice.
 */
#include <kestrovanix/patterns/GroupGenerator.h>

#include <bit>
#include <stdexcept>
#include <string>

namespace {

constexpr unsigned long maxItems = 64;

constexpr VerticeSet bit(unsigned long item) {
    return VerticeSet{1} << item;
}

}  // namespace

GroupGenerator::GroupGenerator(unsigned long n) {
    if (n > maxItems) {
        throw std::length_error("GroupGenerator: " + std::to_string(n) + " items, at most " + std::to_string(maxItems));
    }
    _compatible.assign(n, 0);
}

void GroupGenerator::setCompatible(unsigned long i, unsigned long j) {
    // extendGroup needs this: an item among its own neighbours would stay a candidate, and the
    // recursion would not shrink.
    if (i == j) throw std::out_of_range("GroupGenerator: an item is not compatible with itself");
    _compatible.at(i) |= bit(j);
    _compatible.at(j) |= bit(i);
}

bool GroupGenerator::someExcludedFitsAll(VerticeSet candidates, VerticeSet excluded) const {
    for (; excluded != 0; excluded &= excluded - 1) {
        auto x = static_cast<unsigned long>(std::countr_zero(excluded));
        if ((candidates & ~_compatible[x]) == 0) return true;
    }
    return false;
}

std::vector<VerticeSet> GroupGenerator::extendGroup(VerticeSet candidates, VerticeSet excluded, VerticeSet group,
                                                    unsigned long start) const {
    // Shifting a 64-bit value by 64 is undefined, so a full graph gets its mask separately.
    VerticeSet items = _compatible.size() == maxItems ? ~VerticeSet{0} : bit(_compatible.size()) - 1;
    if (((candidates | excluded) & ~items) != 0) {
        throw std::out_of_range("GroupGenerator::extendGroup: item past the " + std::to_string(_compatible.size()) +
                                " items of the graph");
    }

    std::vector<VerticeSet> result;
    while (candidates != 0) {
        // An excluded item that fits all remaining candidates could join any group still to be
        // built here, so none would be maximal.
        if (someExcludedFitsAll(candidates, excluded)) break;
        VerticeSet fromStart = start < maxItems ? candidates & ~(bit(start) - 1) : 0;
        if (fromStart == 0) break;
        start = static_cast<unsigned long>(std::countr_zero(fromStart));
        // With pairs 0-1 and 1-2, start 0 yields {0, 1} and start 1 yields {1, 2}; then excluded
        // item 1 fits candidate 2 and the loop ends.
        VerticeSet neighbours = _compatible[start];
        if (((candidates | excluded) & neighbours) == 0) {
            result.push_back(group | bit(start));
        } else {
            auto deeper = extendGroup(candidates & neighbours, excluded & neighbours, group | bit(start), start);
            result.insert(result.end(), deeper.begin(), deeper.end());
        }
        candidates &= ~bit(start);
        excluded |= bit(start);
    }
    return result;
}
