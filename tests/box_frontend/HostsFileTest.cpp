#include "frontend/HostsFile.h"

#include <gtest/gtest.h>

namespace {

TEST(HostsFileTest, RenamesOnlyHostNameFieldsThatAreTheOldNameOrStartWithItsLabel) {
    const struct {
        const char* text;
        const char* renamed;
    } cases[] = {
        {"127.0.1.1 box\n", "127.0.1.1 new\n"},
        {"127.0.1.1\tbox.local\tbox.example.org\n", "127.0.1.1\tnew.local\tnew.example.org\n"},
        {"127.0.0.1 localhost box\n", "127.0.0.1 localhost new\n"},
        {"127.0.1.1 boxes xbox b.x other.box\n", "127.0.1.1 boxes xbox b.x other.box\n"},
        {"# box\n127.0.1.1 box # box\n", "# box\n127.0.1.1 new # box\n"},
        {"127.0.1.1 box#box\n", "127.0.1.1 new#box\n"},
        // The first field is the address, also when it looks like a name.
        {"box box\n", "box new\n"},
        {"  \t127.0.1.1   box  \n\n", "  \t127.0.1.1   new  \n\n"},
        {"127.0.1.1 box", "127.0.1.1 new"},
        {"", ""},
    };
    for (const auto& file : cases) {
        SCOPED_TRACE(file.text);
        EXPECT_EQ(Utils::renameInHostsText(file.text, "box", "new"), file.renamed);
    }
    // A dot in the old name is only a dot.
    EXPECT_EQ(Utils::renameInHostsText("127.0.1.1 bXx b.x\n", "b.x", "new"), "127.0.1.1 bXx new\n");
}

}  // namespace
