/*
 * Tests the pairwise conflict table and the search that turns it into groups of mutually
 * compatible items. Items are compatible until a pair is marked, and solve() then lists the groups
 * of two or more that no further item can join, in lexicographic order. Small cases are written
 * out by hand, and random ones are compared with a search over all subsets. GroupGenerator is also
 * tested directly, with item sets written as bit masks in which bit i stands for item i.
 */
#include <kestrovanix/patterns/ConflictMatrix.h>
#include <kestrovanix/patterns/GroupGenerator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Groups = std::vector<std::vector<unsigned long>>;
using Pairs = std::vector<std::pair<unsigned long, unsigned long>>;

ConflictMatrix withConflicts(unsigned long n, const Pairs& conflicts) {
    ConflictMatrix matrix(n);
    for (auto [i, j] : conflicts) matrix.setConflicting(i, j);
    return matrix;
}

TEST(ConflictMatrixTest, HoldsAtMostSixtyFourItems) {
    ConflictMatrix full(ConflictMatrix::MaxSize);
    EXPECT_EQ(full.size(), 64u);
    EXPECT_FALSE(full.isConflicting(62, 63));
    // Caught by hand instead of with EXPECT_THROW because the message text is checked as well.
    try {
        ConflictMatrix tooMany(65);
        FAIL() << "65 items accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "65 is greater than ConflictMatrix::MaxSize 64");
    }
}

TEST(ConflictMatrixTest, EveryPairHasItsOwnEntry) {
    const unsigned long n = ConflictMatrix::MaxSize;
    ConflictMatrix matrix(n);
    unsigned long marked = 0;
    for (unsigned long i = 0; i < n; ++i) {
        for (unsigned long j = i + 1; j < n; ++j) {
            // The pair must still be clear just before it is marked. If two pairs shared storage,
            // marking the earlier one would already have set this one. Reading as (j, i) also
            // covers the reversed order.
            ASSERT_FALSE(matrix.isConflicting(j, i)) << i << ", " << j << " shares an entry";
            // Alternate the argument order: pairs are unordered.
            if ((i + j) % 2 == 0) {
                matrix.setConflicting(i, j);
            } else {
                matrix.setConflicting(j, i);
            }
            ++marked;
        }
    }
    // 64 * 63 / 2 = 2016 unordered pairs. With all of them marked no two items fit together, so
    // solve() has nothing to list.
    EXPECT_EQ(marked, n * (n - 1) / 2);
    EXPECT_TRUE(matrix.solve().empty());
}

TEST(ConflictMatrixTest, RejectsPairsOutsideTheMatrix) {
    ConflictMatrix matrix(4);
    // An item has no entry against itself, so equal indices are refused just like indices past the
    // end. An empty matrix therefore has no valid pair at all.
    EXPECT_THROW(matrix.setConflicting(2, 2), std::out_of_range);
    EXPECT_THROW(matrix.setConflicting(0, 4), std::out_of_range);
    EXPECT_THROW((void)matrix.isConflicting(5, 1), std::out_of_range);
    EXPECT_THROW((void)ConflictMatrix(0).isConflicting(0, 1), std::out_of_range);
}

TEST(ConflictMatrixTest, SolveListsMaximalCompatibleGroups) {
    struct Case {
        const char* name;
        unsigned long n;
        Pairs conflicts;
        Groups expected;
    };
    // Items that fit with no other are dropped, not listed as groups of one. In "path" the
    // unmarked pairs are 0-1, 1-2 and 2-3, and since no three items fit together, each pair is a
    // group of its own.
    const Case cases[] = {
        {"no items", 0, {}, {}},
        {"one item", 1, {}, {}},
        {"all conflict", 3, {{0, 1}, {0, 2}, {1, 2}}, {}},
        {"two conflicting pairs", 4, {{0, 1}, {2, 3}}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}},
        {"no conflicts", 3, {}, {{0, 1, 2}}},
        {"item at odds with all", 3, {{0, 1}, {0, 2}}, {{1, 2}}},
        {"path", 4, {{0, 2}, {0, 3}, {1, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withConflicts(c.n, c.conflicts).solve(), c.expected) << c.name;
    }

    // The largest size with no conflicts: a single group must hold all 64 items, including the one
    // at the highest index.
    std::vector<unsigned long> all(ConflictMatrix::MaxSize);
    for (unsigned long i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(ConflictMatrix(ConflictMatrix::MaxSize).solve(), Groups{all});
}

// Every maximal group of two or more items, found by trying every subset; lexicographic order.
Groups bruteForceGroups(const ConflictMatrix& matrix) {
    const unsigned long n = matrix.size();
    auto compatible = [&](unsigned long subset) {
        for (unsigned long i = 0; i < n; ++i) {
            for (unsigned long j = i + 1; j < n; ++j) {
                if ((subset >> i & 1) && (subset >> j & 1) && matrix.isConflicting(i, j)) return false;
            }
        }
        return true;
    };
    Groups groups;
    // Subsets are bit masks from 1 to 2^n - 1, so n must stay below the width of unsigned long,
    // and small in practice because the work doubles with each item.
    for (unsigned long subset = 1; subset < (1ul << n); ++subset) {
        if (std::popcount(subset) < 2 || !compatible(subset)) continue;
        bool maximal = true;
        for (unsigned long k = 0; k < n && maximal; ++k) {
            // Trying one extra item at a time is enough: if a larger compatible set existed,
            // adding any single one of its items would also be compatible.
            if (!(subset >> k & 1) && compatible(subset | 1ul << k)) maximal = false;
        }
        if (!maximal) continue;
        std::vector<unsigned long>& group = groups.emplace_back();
        for (unsigned long k = 0; k < n; ++k) {
            if (subset >> k & 1) group.push_back(k);
        }
    }
    // Masks count up in a different order than the lists compare: {1, 2} is 6 and comes before {0,
    // 3}, which is 9. Sorting gives the order that solve() is expected to return.
    std::sort(groups.begin(), groups.end());
    return groups;
}

TEST(ConflictMatrixTest, SolveMatchesExhaustiveSearch) {
    // The fixed seed makes the 15 matrices repeatable. With 11 items the exhaustive search tries
    // 2047 subsets for each.
    std::mt19937 random(17);
    for (double density : {0.2, 0.5, 0.8}) {
        for (int round = 0; round < 5; ++round) {
            const unsigned long n = 11;
            ConflictMatrix matrix(n);
            std::bernoulli_distribution conflict(density);
            for (unsigned long i = 0; i < n; ++i) {
                for (unsigned long j = i + 1; j < n; ++j) {
                    if (conflict(random)) matrix.setConflicting(i, j);
                }
            }
            EXPECT_EQ(matrix.solve(), bruteForceGroups(matrix)) << "density " << density << " round " << round;
        }
    }
}

TEST(GroupGeneratorTest, ExtendsOnlyToMaximalGroups) {
    GroupGenerator generator(4);
    generator.setCompatible(0, 1);
    generator.setCompatible(0, 2);
    generator.setCompatible(1, 2);
    generator.setCompatible(2, 3);
    // Item 2 was joined to 0, 1 and 3. Its own bit stays clear, since an item is not its own
    // neighbour.
    EXPECT_EQ(generator.compatible(2), VerticeSet{0b1011});

    // The arguments begin with the candidates, the items already ruled out and the group so far.
    // Items 0, 1 and 2 form a triangle, 0b0111, and item 3 fits only item 2, giving 0b1100.
    EXPECT_EQ(generator.extendGroup(0b1111, 0, 0, 0), (std::vector<VerticeSet>{0b0111, 0b1100}));
    // Item 0 fits every candidate, so nothing built from them alone is maximal.
    EXPECT_TRUE(generator.extendGroup(0b0110, 0b0001, 0, 0).empty());
    // Starting inside a group: the candidates are the group's common neighbours.
    EXPECT_EQ(generator.extendGroup(0b0011, 0, 0b0100, 0), (std::vector<VerticeSet>{0b0111}));
}

TEST(GroupGeneratorTest, RejectsItemsOutsideTheGraph) {
    EXPECT_THROW(GroupGenerator(65), std::length_error);
    GroupGenerator generator(3);
    EXPECT_THROW(generator.setCompatible(1, 1), std::out_of_range);
    EXPECT_THROW(generator.setCompatible(0, 3), std::out_of_range);
    // Bit 3 names a fourth item in a graph of three. It is refused among the candidates and, on
    // the next line, among the items ruled out.
    EXPECT_THROW((void)generator.extendGroup(0b1000, 0, 0, 0), std::out_of_range);
    EXPECT_THROW((void)generator.extendGroup(0b0001, 0b1000, 0, 0), std::out_of_range);
}

}  // namespace
