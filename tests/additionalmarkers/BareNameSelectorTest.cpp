// Runs with the folder barename/ on the dynamic loader's search path.

#include "AdditionalMarkersTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace KxTest;

TEST(BareNameSelectorTest, SelectorMissingBesideThePluginIsFoundByItsBareName) {
    const std::string plugin = std::string(KX_LONELY_DIR) + AdditionalMarkersFile;
    auto library = getLibraryInterface<AdditionalMarkers::ILibrary>(plugin.c_str());
    ASSERT_TRUE(library);
    IEnvironment environment =
        createWith(library, additionalMarkersData({{7.0f, 8.0f, 9.0f}}, "KxTestEnvironment~abc"));
    EXPECT_EQ(markersOf(environment), (std::vector<vec3>{TestMarkers[0], TestMarkers[1], {7.0f, 8.0f, 9.0f}}));
    // The selector that served it is the copy under the bare name, with the test plug-in beside it.
    const std::string folder = KX_BARENAME_DIR;
    EXPECT_NE(dlopen((folder + "KestrovanixZylEnvironmentSelector").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_NE(dlopen((folder + "libKxTestEnvironment.so").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
