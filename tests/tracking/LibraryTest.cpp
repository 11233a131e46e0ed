/*
 * Checks how the tracking library hands out its objects: binding by path, the faces of one object,
 * the passing of references through the raw entry point, and lifetimes. Most tests use
 * loadTrackingLibrary; the one about references calls the entry point itself, since only there are
 * the raw pointers in sight. identityOf tells whether two faces belong to one object, and
 * placementOfZero shows that an object still works.
 */
#include "TrackingLibrary.h"

#include <kestrovanix/contract/Contract.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace Kestrovanix::InterfaceContract;
using Kestrovanix::Zyl::Tracking::ILibrary;
using Kestrovanix::Zyl::Tracking::ILibraryInternal;

class CountedUnloader : public Implements<CountedUnloader, InterfacedObject, ILibraryUnloader> {
public:
    void unloadLibrary() { ++unloads; }
    int unloads = 0;
};

// Leaves the library open, so the function stays valid after the return. A failed lookup gives
// null, which the caller must check.
LibraryEntryPoint entryPoint() {
    void* handle = dlopen(trackingLibraryPath, RTLD_LAZY);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle != nullptr ? reinterpret_cast<LibraryEntryPoint>(dlsym(handle, "getLibraryInterface")) : nullptr;
}

// Asking any face of an object for IInterface gives the same pointer, so equal results mean one
// object. The reference is released at once: the result is for comparing only, and only while the
// objects live, as an address may be used again.
void* identityOf(const IUnsafe& face) {
    void* identity = nullptr;
    EXPECT_EQ(face.QueryInterface(IInterface::iid, &identity), Codes::Ok);
    IInterface::releaseRaw(identity);
    return identity;
}

std::string placementOfZero(const ILibrary& library) {
    std::string code;
    library.encodePlacement(KestrovanixMath::vector<float, 3>{}, KestrovanixMath::vector<float, 3>{}, code);
    return code;
}

TEST(TrackingLibrary, BindsByPathWithBothFacesOnOneObject) {
    ILibrary library = loadTrackingLibrary();
    ASSERT_TRUE(library);
    auto internal = library.queryInterface<ILibraryInternal>();
    ASSERT_TRUE(internal);
    EXPECT_EQ(identityOf(library), identityOf(internal));
    EXPECT_EQ(identityOf(internal.queryInterface<ILibrary>()), identityOf(library));
    // The object lives on through the internal face alone.
    library.reset();
    EXPECT_TRUE(internal.queryInterface<ILibrary>());
}

TEST(TrackingLibrary, AnswersUnknownIdentifiersAndNullOutAsTheContractSays) {
    ILibrary library = loadTrackingLibrary();
    ASSERT_TRUE(library);
    void* out = reinterpret_cast<void*>(0x1);
    constexpr InterfaceID unknown = InterfaceID::parse("00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(library.QueryInterface(unknown, &out), Codes::NoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(library.QueryInterface(ILibrary::iid, nullptr), Codes::Pointer);
}

// The counts tell who owns what: each ObjectPtr keeps one reference, and the second one of each
// object is handed to the entry point.
TEST(TrackingLibrary, ReleasesAnUnloaderExactlyOnceAndReplacesThePreviousOut) {
    LibraryEntryPoint entry = entryPoint();
    ASSERT_NE(entry, nullptr);
    auto unloader = ObjectPtr<CountedUnloader>::create();
    auto previous = ObjectPtr<CountedUnloader>::create();

    ILibraryUnloader lent = unloader.as<ILibraryUnloader>();  // the reference the library takes over
    // The out slot starts with a counted reference, which the call must release when it overwrites
    // the slot; otherwise previous would end with a count of 2.
    void* out = previous.as<IInterface>().detach();
    ASSERT_EQ(entry(lent.detach(), &out), Codes::Ok);
    ILibrary library = IInterface::attach(out).queryInterface<ILibrary>();

    EXPECT_TRUE(library);
    EXPECT_EQ(unloader->domainCount(), 1u);
    // The library lets go of the unloader without asking it to unload anything.
    EXPECT_EQ(unloader->unloads, 0);
    EXPECT_EQ(previous->domainCount(), 1u);

    void* second = nullptr;
    // The unloader is optional. The result stays a raw pointer here, so its reference is released
    // by hand.
    ASSERT_EQ(entry(nullptr, &second), Codes::Ok);
    EXPECT_NE(second, nullptr);
    IInterface::releaseRaw(second);
}

TEST(TrackingLibrary, GivesIndependentObjectsPerCall) {
    ILibrary first = loadTrackingLibrary();
    ILibrary second = loadTrackingLibrary();
    ASSERT_TRUE(first && second);
    EXPECT_NE(identityOf(first), identityOf(second));
    first.reset();
    // The second object must still encode after the first is gone.
    EXPECT_EQ(placementOfZero(second), std::string(34, 'A'));
}

}  // namespace

namespace {

using Kestrovanix::Zyl::Tracking::ITrackingCotaskConstructor;
using Kestrovanix::Zyl::Tracking::ITrackingDataCotaskConstructor;

TEST(TrackingLibrary, EveryCallMakesANewCotaskConstructorThatOutlivesTheLibraryObject) {
    ILibrary library = loadTrackingLibrary();
    ASSERT_TRUE(library);
    ITrackingCotaskConstructor first, second;
    library.createTrackingCotaskConstructor(first);
    library.createTrackingCotaskConstructor(second);
    ASSERT_TRUE(first && second);
    EXPECT_NE(identityOf(first), identityOf(second));
    ITrackingDataCotaskConstructor data;
    library.createTrackingDataCotaskConstructor(data);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data.queryInterface<Kestrovanix::DeviceNetwork::ICotaskConstructor>());

    // From here on the constructors live by their own references alone.
    library.reset();
    // Without a network every operation refuses, the same way as before.
    std::vector<Kestrovanix::DeviceNetwork::NodeHandle> nodes;
    try {
        first.findSupportedNodes(Kestrovanix::DeviceNetwork::INetwork(), nodes);
        // Reached only when nothing was thrown; without it the test would pass in silence.
        ADD_FAILURE() << "a null network was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), Codes::Pointer);
        EXPECT_EQ(e.message(), "Network pointer is null");
    }
}

}  // namespace
