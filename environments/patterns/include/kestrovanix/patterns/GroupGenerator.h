#pragma once

#include <cstdint>
#include <vector>

// Bit k stands for item k.
using VerticeSet = std::uint64_t;

// The compatibility graph of up to 64 items: per item, the items it can share a group with.
class GroupGenerator {
public:
    // n items, none compatible yet; more than 64 throw std::length_error.
    explicit GroupGenerator(unsigned long n);

    void setCompatible(unsigned long i, unsigned long j);
    VerticeSet compatible(unsigned long item) const { return _compatible.at(item); }

    // Every maximal set of mutually compatible items that contains group, drawn from
    // candidates in increasing index order; sets that would also fit an excluded item are
    // not maximal and are skipped.
    std::vector<VerticeSet> extendGroup(VerticeSet candidates, VerticeSet excluded, VerticeSet group,
                                        unsigned long start) const;

private:
    bool someExcludedFitsAll(VerticeSet candidates, VerticeSet excluded) const;

    std::vector<VerticeSet> _compatible;
};
