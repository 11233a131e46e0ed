/*
 * Exercises the frame that plug-ins are built on, from both sides of the library boundary. The
 * first tests load TestPlugin and check which interfaces it answers, who owns each reference, that
 * an environment survives its library object, and how failures arrive at the caller. The last test
 * instantiates the generic constructor inside this program with small local environments, to reach
 * outcomes such as an object without the IEnvironment interface.
 */
#include "SelectorTestSupport.h"

#include <kestrovanix/environment/ZylEnvironmentConstructorGeneric.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace KxTest;

// Interfaces the test library object must refuse. IEnvironment is among them because environments
// are separate objects that the library creates, not a face of the library itself.
constexpr InterfaceID ForeignLibraries[] = {
    InterfaceID::parse("8c5671c0-07d0-4ca0-8666-39eb75d7f073"),  // pillars
    InterfaceID::parse("c2df5d47-1d06-4467-93dc-46ccb7cbc320"),  // arbitrary 2D
    InterfaceID::parse("523fe8d5-b11d-41e5-9c7a-a95bb2b37dc2"),  // additional markers
    Selector::ILibrary::iid,
    IEnvironment::iid,
};

TEST(PluginFrameTest, LibraryObjectAnswersItsOwnFacesOnly) {
    ITestLibrary library = getLibraryInterface<ITestLibrary>(TestPlugin.c_str());
    ASSERT_TRUE(library);
    std::string file;
    library.libraryFile(file);
    EXPECT_EQ(file, TestPlugin);
    for (const InterfaceID& id : {IUnsafe::iid, IInterface::iid, IEnvironmentConstructor::iid, ITestLibrary::iid}) {
        void* face = nullptr;
        EXPECT_EQ(library.QueryInterface(id, &face), Codes::Ok);
        // Every one of them is the library-interface face.
        EXPECT_EQ(face, library.raw());
        // A successful QueryInterface hands over a reference, which is given back here so that the
        // loop leaves the library's count unchanged.
        IInterface::releaseRaw(face);
    }
    void* exceptionData = nullptr;
    EXPECT_EQ(library.QueryInterface(IExceptionData::iid, &exceptionData), Codes::Ok);
    EXPECT_NE(exceptionData, nullptr);
    for (const InterfaceID& id : ForeignLibraries) {
        // Starts from a non-null value that is never dereferenced, so the null check below proves
        // that a refused query clears the output.
        void* face = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(library.QueryInterface(id, &face), Codes::NoInterface);
        EXPECT_EQ(face, nullptr);
    }
}

// Stands in for the loader's unloader. Unloading does nothing, since the test only watches how
// many references to this object remain.
class CountingUnloader : public Implements<CountingUnloader, InterfacedObject, ILibraryUnloader> {
public:
    void unloadLibrary() {}
};

TEST(PluginFrameTest, EntryPointReleasesTheUnloaderOnceAndHandsOutTheOnlyReference) {
    // The handle stays open through the test, so the code behind the interface table is still
    // mapped when the last Release runs.
    void* handle = dlopen(TestPlugin.c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<LibraryEntryPoint>(dlsym(handle, "getLibraryInterface"));
    ASSERT_NE(entry, nullptr);

    auto unloader = ObjectPtr<CountingUnloader>::create();
    ILibraryUnloader face = unloader.as<ILibraryUnloader>();
    // One reference is held by the unloader pointer and one by face.
    ASSERT_EQ(unloader->domainCount(), 2u);
    void* out = nullptr;
    // detach gives up face's reference without releasing it, so the entry point now owns it and
    // must release it. The count of 1 afterwards shows that it did so exactly once; a second
    // release would have taken the reference this test still holds.
    ASSERT_EQ(entry(face.detach(), &out), Codes::Ok);
    EXPECT_EQ(unloader->domainCount(), 1u);
    ASSERT_NE(out, nullptr);
    auto* table = static_cast<IInterface::VMT*>(out)->table;
    // AddRef returning 2 means the object arrived with a single reference. The two releases then
    // undo the AddRef and drop that reference, ending at 0.
    EXPECT_EQ(table->AddRef(out), 2u);
    EXPECT_EQ(table->Release(out), 1u);
    EXPECT_EQ(table->Release(out), 0u);
}

TEST(PluginFrameTest, EnvironmentOutlivesItsLibraryObject) {
    ITestLibrary library = getLibraryInterface<ITestLibrary>(TestPlugin.c_str());
    ASSERT_TRUE(library);
    IEnvironment environment;
    library.createEnvironment(std::string_view("abc"), environment);
    // Drops the test's reference to the library object before the environment is used. The calls
    // below still run code from the plug-in, so the environment itself has to keep that library
    // loaded.
    library.reset();

    ASSERT_TRUE(environment);
    EXPECT_EQ(testData(environment), "abc");
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // untouched. accepted and found below are set up the same way.
    LongBool mutableMarkers = true;
    environment.isMutable(mutableMarkers);
    EXPECT_FALSE(mutableMarkers);
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    EXPECT_EQ(markers, std::vector<vec3>(std::begin(TestMarkers), std::end(TestMarkers)));
    LongBool accepted = false;
    environment.filterRay(vec3{0, 1, 0}, vec3{0, 0.5f, 1}, accepted);
    EXPECT_TRUE(accepted);

    const std::vector<vec3> rays = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    std::vector<MarkerIndex> matched;
    KestrovanixMath::poseP3Q<float> pose;
    LongBool found = false;
    environment.match(std::span<const vec3>(rays), matched, pose, found);
    // The result has one entry per ray, in ray order, with NoMarker for a ray without a match.
    EXPECT_EQ(matched, (std::vector<MarkerIndex>{0, 1, NoMarker}));
    EXPECT_EQ(pose.position, rays[0]);
    EXPECT_TRUE(found);
    // Reuses the filled vector: {0, 1, NoMarker} has to be replaced, not extended.
    environment.matchByPosition(std::span<const vec3>(rays), vec3{0, 1, 0}, matched);
    EXPECT_EQ(matched, (std::vector<MarkerIndex>{NoMarker, 0, NoMarker}));
}

// An exception thrown inside the plug-in has to reach the caller with the same code and text, and
// the output environment must stay empty. The three cases are a failure with its own code,
// rejected data, and a creation step that yields nothing.
TEST(PluginFrameTest, FailuresKeepTheirCodeAndMessage) {
    ITestLibrary library = getLibraryInterface<ITestLibrary>(TestPlugin.c_str());
    ASSERT_TRUE(library);
    const std::tuple<const char*, ExceptionCode, const char*> cases[] = {
        {"fail:not here", Codes::NotImplemented, "not here"},
        {InvalidData, Codes::InvalidArgument, InvalidDataMessage},
        {NothingMade, Codes::Fail, "Failed to constuct environment"},
    };
    for (const auto& [data, code, message] : cases) {
        SCOPED_TRACE(data);
        IEnvironment environment;
        auto failure = failureOf([&] { library.createEnvironment(std::string_view(data), environment); });
        EXPECT_EQ(failure, std::make_pair(code, std::string(message)));
        EXPECT_FALSE(environment);
    }
}

// Environments made in this program, to reach the generic frame's own failure paths.
class Markerless : public Implements<Markerless, InterfacedObject, IEnvironment> {
public:
    // The creation step that the generic frame calls. An empty pointer for "none" plays the part
    // of a step that made nothing without throwing.
    static ObjectPtr<Markerless> createInstance(const std::string& data) {
        if (data == "none") return {};
        return ObjectPtr<Markerless>::create();
    }
    void isMutable(LongBool& value) { value = true; }
    void getMarkers(std::vector<vec3>&) {}
    void filterRay(vec3, vec3, LongBool& accepted) { accepted = false; }
    void match(std::span<const vec3>, std::vector<MarkerIndex>&, KestrovanixMath::poseP3Q<float>&, LongBool& found) {
        found = false;
    }
    void matchByPosition(std::span<const vec3>, vec3, std::vector<MarkerIndex>&) {}
};

// Can be created but does not offer IEnvironment, so the failure comes only when the frame asks
// the new object for that interface.
class Faceless : public Implements<Faceless, InterfacedObject, ITestEnvironment> {
public:
    static ObjectPtr<Faceless> createInstance(const std::string&) { return ObjectPtr<Faceless>::create(); }
    void data(std::string&) {}
    void libraryFile(std::string&) {}
};

// Joins the generic creation code to the reference counting and interface lookup of Implements,
// giving a library object for any T with a static createInstance, without loading a plug-in.
template <class T>
class LocalLibrary : public ZylEnvironmentConstructorGeneric<T>,
                     public Implements<LocalLibrary<T>, InterfacedObject, IEnvironmentConstructor> {};

TEST(GenericFrameTest, CreationStepResultsBecomeEnvironmentsOrFailures) {
    auto markerless = ObjectPtr<LocalLibrary<Markerless>>::create().as<IEnvironmentConstructor>();
    IEnvironment environment;
    markerless.createEnvironment(std::string_view("x"), environment);
    ASSERT_TRUE(environment);
    // The creation reference is gone: the caller's is the only one.
    auto* table = environment.get()->table;
    // Counting up to 2 shows there was one reference before; a creation reference left behind by
    // the frame would make it 3. The Release restores the count so that environment can drop its
    // own reference normally.
    EXPECT_EQ(table->AddRef(environment.raw()), 2u);
    EXPECT_EQ(table->Release(environment.raw()), 1u);

    EXPECT_EQ(failureOf([&] { markerless.createEnvironment(std::string_view("none"), environment); }),
              std::make_pair(Codes::Fail, std::string("Failed to constuct environment")));
    auto faceless = ObjectPtr<LocalLibrary<Faceless>>::create().as<IEnvironmentConstructor>();
    // Both failures carry the code Fail; the added "no such interface" tells an object of the
    // wrong kind from no object at all.
    EXPECT_EQ(failureOf([&] { faceless.createEnvironment(std::string_view("x"), environment); }),
              std::make_pair(Codes::Fail, std::string("Failed to constuct environment: no such interface")));
}

}  // namespace
