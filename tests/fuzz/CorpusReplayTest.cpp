/*
 * Replays each file of the seed corpus through both fuzz entry points as an ordinary test, with no
 * fuzzing engine needed.
 */
#include "FuzzEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

TEST(FuzzCorpus, EverySeedReadsConsistently) {
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KX_FUZZ_CORPUS_DIR)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fuzzRecordReaders(bytes.data(), bytes.size())) << entry.path();
        EXPECT_TRUE(fuzzSettingsReader(bytes.data(), bytes.size())) << entry.path();
        ++seeds;
    }
    // An empty directory would skip the loop and pass, so a minimum count is required.
    EXPECT_GE(seeds, 5u);
}
