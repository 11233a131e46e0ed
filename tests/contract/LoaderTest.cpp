/*
 * Checks how a contract library is loaded and entered, first through getLibraryInterface and then
 * by calling the exported entry point directly. The direct tests follow who owns the unloader
 * passed in and the object handed out, using reference counts and the library's count of live
 * objects. The last test checks that a module's path is resolved from where the code lives.
 */
#include "Calculator.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>

using namespace KxTest;

namespace {

TEST(LoaderTest, MissingPiecesGiveAnEmptyReference) {
    EXPECT_TRUE(getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY));
    EXPECT_FALSE(getLibraryInterface<ICalculator>("/nonexistent/libNothing.so"));
    EXPECT_FALSE(getLibraryInterface<ICalculator>(KX_NO_ENTRY_LIBRARY));
    // The library loads and yields an object, but that object doesn't implement the requested
    // interface.
    EXPECT_FALSE(getLibraryInterface<ILibraryUnloader>(KX_CALCULATOR_LIBRARY));
    // A failing entry point that leaves garbage behind is not trusted.
    EXPECT_FALSE(getLibraryInterface<ICalculator>(KX_FAILING_ENTRY_LIBRARY));
}

// An unloader that counts its references.
class CountingUnloader : public Implements<CountingUnloader, InterfacedObject, ILibraryUnloader> {
public:
    void unloadLibrary() {}
};

class EntryPointTest : public ::testing::Test {
protected:
    // The handle is left open, so the function pointer stays valid for the whole test.
    void SetUp() override {
        void* handle = dlopen(KX_CALCULATOR_LIBRARY, RTLD_LAZY);
        ASSERT_NE(handle, nullptr);
        entry = reinterpret_cast<LibraryEntryPoint>(dlsym(handle, "getLibraryInterface"));
        ASSERT_NE(entry, nullptr);
    }
    LibraryEntryPoint entry = nullptr;
};

TEST_F(EntryPointTest, NullOutIsRefusedAndUnloaderReleasedOnce) {
    auto unloader = ObjectPtr<CountingUnloader>::create();
    for (bool nullOut : {true, false}) {
        ILibraryUnloader face = unloader.as<ILibraryUnloader>();
        // One reference belongs to the ObjectPtr and one to face; detach then hands the second to
        // the entry point, which must drop it even when it refuses the call.
        EXPECT_EQ(unloader->domainCount(), 2u);
        void* out = nullptr;
        ExceptionCode code = entry(face.detach(), nullOut ? nullptr : &out);
        EXPECT_EQ(code, nullOut ? Codes::Pointer : Codes::Ok);
        EXPECT_EQ(unloader->domainCount(), 1u);
        IInterface::releaseRaw(out);
    }
}

TEST_F(EntryPointTest, EachCallMakesAnIndependentObjectAndReplacesThePreviousOut) {
    void* first = nullptr;
    ASSERT_EQ(entry(nullptr, &first), Codes::Ok);
    ICalculator firstFace = ICalculator::attach(first);
    uint32_t live = 0;
    firstFace.liveObjects(live);
    // Later checks are relative to this count, so other live calculators don't disturb them.
    const uint32_t afterFirst = live;

    void* slot = nullptr;
    ASSERT_EQ(entry(nullptr, &slot), Codes::Ok);
    EXPECT_NE(slot, first);
    firstFace.liveObjects(live);
    EXPECT_EQ(live, afterFirst + 1);

    // The slot's previous object is released when a new one is stored.
    ASSERT_EQ(entry(nullptr, &slot), Codes::Ok);
    firstFace.liveObjects(live);
    // Without the release of the old object the count would be afterFirst + 2.
    EXPECT_EQ(live, afterFirst + 1);
    IInterface::releaseRaw(slot);
    firstFace.liveObjects(live);
    EXPECT_EQ(live, afterFirst);
}

TEST(PathResolverTest, FolderOfTheModuleThatHoldsTheCode) {
    ICalculator calculator = getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
    std::string folder;
    calculator.modulePath(folder);
    std::string library = KX_CALCULATOR_LIBRARY;
    // Keeps everything up to and including the last slash, so "/a/b/libX.so" gives "/a/b/".
    EXPECT_EQ(folder, library.substr(0, library.rfind('/') + 1));
    std::string own = PathResolver::getCurrentModulePath();
    EXPECT_EQ(own.back(), '/');
    // Holds only while the test program and the library are in different folders.
    EXPECT_NE(own, folder);
}

}  // namespace
