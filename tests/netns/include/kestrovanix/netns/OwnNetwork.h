#pragma once
// A row in a network of its own: a fresh user namespace with its own network namespace, the loopback
// up at the MTU asked. A process with threads may not enter a user namespace, and forking one is
// unsafe, so the row runs in a child that re-executes this test program for that row alone and enters
// the namespaces before main, before any thread starts; the row in the parent reports the child's
// outcome (passed, failed with its output, skipped with why) as its own. Where the machine allows no
// user namespace, the child makes a network namespace alone, which root may; where neither may be made,
// the row is skipped, saying why.
//
// The first statement of such a row; a fixture's SetUp and TearDown run in both processes, in the
// child already in its network:
//     if (!KxTest::inOwnNetwork({.loopbackMtu = 1500})) return;
//
// In the user namespace the child is root, its user and group mapped to 0: it reaches the files of
// other users only as their permission bits let anyone.

#include <string>

namespace KxTest {

struct OwnNetworkOptions {
    int loopbackMtu = 0;  // 0: the kernel's, 65536
};

// In the parent, runs the current row in a child in a network of its own, reports its outcome as the
// row's, and returns false; in that child, true once the network is there, and false where it is not,
// the row skipped then.
bool inOwnNetwork(const OwnNetworkOptions& options = {});

struct RowOutcome {
    enum class Kind { Passed, Failed, Skipped };
    Kind kind = Kind::Failed;
    std::string text;  // why it was skipped, or the child's output when it failed
};

// Runs the row of that full name (as --gtest_filter names it, "Suite.Row", "Prefix/Suite.Row/0") of this
// program in a child in a network of its own, and waits for its outcome.
RowOutcome runInOwnNetwork(const std::string& row, const OwnNetworkOptions& options = {});

}  // namespace KxTest
