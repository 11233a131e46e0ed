// Runs with the folder of copies as working directory, as the box runs its service.

#include "SelectorTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace KxTest;

TEST(RelativeSelectorTest, SelectorOpenedFromTheWorkingFolderLooksForPluginsThere) {
    auto selector = getLibraryInterface<Selector::ILibrary>("./libKestrovanixZylEnvironmentSelector.so");
    ASSERT_TRUE(selector);
    IEnvironment environment;
    selector.createEnvironment(std::string_view("KxTestEnvironment~abc"), environment);
    ASSERT_TRUE(environment);
    EXPECT_EQ(testData(environment), "abc");
    EXPECT_EQ(servingFile(environment), "./libKxTestEnvironment.so");
}

}  // namespace
