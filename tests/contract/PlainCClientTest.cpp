/*
 * Runs the plain C client against the calculator library and prints its report on failure.
 */
#include <gtest/gtest.h>

extern "C" int plainCClient(const char* path, char* report, size_t reportSize);

TEST(PlainCClientTest, CallsTheLibraryThroughRawTables) {
    char report[256] = "";
    EXPECT_EQ(plainCClient(KX_CALCULATOR_LIBRARY, report, sizeof report), 0) << report;
}
