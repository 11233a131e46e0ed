/*
 * Runs the selector against real shared libraries and against providers that live in the test
 * program. A code is cut at its first '~': the part before it names a registered provider or else
 * a plug-in file in the folder, and the rest is handed on as data. A code without '~' is read as
 * the older base64 record. The registry belongs to the process, not to one selector object, so
 * names registered by a test must be taken out again before the next one starts.
 */
#include "SelectorTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <thread>

namespace {

using namespace KxTest;

// The box's default environment code.
constexpr const char* DefaultCode =
    "KestrovanixZylEnvironmentHorizontalGrid~AgZ5ZWxsb3cEBLhTiT_cRqA-r45jvZqZmT4AAAAAAAAAAACamRk_AQQAAQEBAwABAAADAQE";
// An older-form code: a "Rigid" record of the bytes FB FF BF.
constexpr const char* RigidCode = "AAVSaWdpZAP7/78=";

// Fixture that pairs one selector object with the list of names registered through it. A name left
// behind would hide a plug-in file or provider from later tests in the same process.
class SelectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        selector = getLibraryInterface<Selector::ILibrary>(SelectorCopy.c_str());
        ASSERT_TRUE(selector);
    }
    // Also runs when the assertion in SetUp fails; the list is then still empty, so the null
    // selector is not called. A name may be listed several times or be gone already, because
    // unregistering an unknown name does nothing.
    void TearDown() override {
        for (const std::string& name : registered) selector.unregisterEnvironmentProvider(std::string_view(name));
    }

    // The name is noted before the registration, so TearDown covers it even if the call throws.
    void provide(const std::string& name, const ObjectPtr<ScriptedProvider>& provider) {
        registered.push_back(name);
        selector.registerEnvironmentProvider(std::string_view(name), provider.as<IEnvironmentConstructor>());
    }

    // A provider without a script makes nothing and reports no error, so the result can be empty.
    // Check it before asking for test data.
    IEnvironment create(std::string_view code) {
        IEnvironment environment;
        selector.createEnvironment(code, environment);
        return environment;
    }

    std::pair<ExceptionCode, std::string> createFailure(std::string_view code) {
        return failureOf([&] { create(code); });
    }

    Selector::ILibrary selector;
    std::vector<std::string> registered;
};

TEST_F(SelectorTest, PluginFileBesideTheSelectorServesTheCodeByName) {
    IEnvironment environment = create("KxTestEnvironment~a~b");
    ASSERT_TRUE(environment);
    EXPECT_EQ(testData(environment), "a~b");
    EXPECT_EQ(servingFile(environment), TestPlugin);

    // The older form and the default code reach the horizontal-grid plug-in's file.
    const std::string horizontalGrid = PluginFolder + "libKestrovanixZylEnvironmentHorizontalGrid.so";
    // The bytes decode to 00, 05 "Rigid", 03 FB FF BF: version 0, the kind and its data. The kind
    // is mapped to the horizontal-grid name and the three bytes are encoded again as url-safe
    // text, which gives "-_-_".
    environment = create(RigidCode);
    EXPECT_EQ(testData(environment), "-_-_");
    EXPECT_EQ(servingFile(environment), horizontalGrid);
    environment = create(DefaultCode);
    // The plug-in name has 39 characters and '~' is one more, so the data starts at index 40.
    EXPECT_EQ(testData(environment), std::string(DefaultCode).substr(40));
    EXPECT_EQ(servingFile(environment), horizontalGrid);
}

TEST_F(SelectorTest, FailuresReachTheCallerWithTheirCodeAndMessage) {
    // The rows follow a code through its stages. With '~' the name is looked up, even an empty
    // one. Without it the text must be base64, then version 0 (the row starting "AQ" decodes to
    // version 1), then a known kind ("Soft" is not). The last three rows fail inside the plug-in,
    // and show that both the exception kind and its text cross the library border.
    const std::tuple<const char*, ExceptionCode, std::string> cases[] = {
        {"~X", Codes::Fail, "Failed to load dynamic library: "},
        {"Missing~x", Codes::Fail, "Failed to load dynamic library: Missing"},
        {"", Codes::Fail, "KestrovanixSerialization error buf != nullptr"},
        {"AQVSaWdpZAP7_78", Codes::Fail, "need VersionConverter implementation"},
        {"AARTb2Z0AA", Codes::Fail, "Failed to match new environment name for old environment kind == Soft"},
        {"Q#==", Codes::Fail, "Wrong base64 string"},
        {"KxTestEnvironment~fail:not here", Codes::NotImplemented, "not here"},
        {"KxTestEnvironment~invalid", Codes::InvalidArgument, InvalidDataMessage},
        {"KxTestEnvironment~none", Codes::Fail, "Failed to constuct environment"},
    };
    for (const auto& [code, expectedCode, message] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(createFailure(code), std::make_pair(expectedCode, message));
    }
}

TEST_F(SelectorTest, ShippedSelectorNamesTheMissingHorizontalGridPlugin) {
    auto shipped = getLibraryInterface<Selector::ILibrary>(KX_SHIPPED_SELECTOR);
    ASSERT_TRUE(shipped);
    // Both spellings of the code must end at the same plug-in name, so one expected failure serves
    // for the pair.
    const auto missing = std::make_pair(
        Codes::Fail, std::string("Failed to load dynamic library: KestrovanixZylEnvironmentHorizontalGrid"));
    for (const char* code : {DefaultCode, RigidCode}) {
        IEnvironment environment;
        EXPECT_EQ(failureOf([&] { shipped.createEnvironment(std::string_view(code), environment); }), missing);
    }
}

TEST_F(SelectorTest, RegisteredProviderIsUsedInsteadOfTheFileUntilUnregistered) {
    auto provider = ObjectPtr<ScriptedProvider>::create();
    provide("KxTestEnvironment", provider);
    provide("A", provider);
    create("KxTestEnvironment~x");
    create("A~B~C");
    create("A~");
    // Only the first '~' separates: "A~B~C" passes on "B~C", and "A~" passes on an empty text
    // instead of failing.
    EXPECT_EQ(provider->received, (std::vector<std::string>{"x", "B~C", ""}));

    // Another selector object of the process sees the same registry.
    auto other = getLibraryInterface<Selector::ILibrary>(SelectorCopy.c_str());
    other.unregisterEnvironmentProvider(std::string_view("KxTestEnvironment"));
    EXPECT_EQ(servingFile(create("KxTestEnvironment~x")), TestPlugin);
    // Still three, so the last create went to the file and not to the provider.
    EXPECT_EQ(provider->received.size(), 3u);
}

TEST_F(SelectorTest, ReplacingOrUnregisteringReleasesTheProvider) {
    auto first = ObjectPtr<ScriptedProvider>::create();
    auto second = ObjectPtr<ScriptedProvider>::create();
    provide("P", first);
    // One reference is held by the test and one by the registry. Registering the same provider
    // again must leave 2, and replacing it must drop the old one to 1.
    EXPECT_EQ(first->domainCount(), 2u);
    provide("P", first);
    EXPECT_EQ(first->domainCount(), 2u);
    provide("P", second);
    EXPECT_EQ(first->domainCount(), 1u);
    EXPECT_EQ(second->domainCount(), 2u);
    create("P~x");
    EXPECT_TRUE(first->received.empty());
    EXPECT_EQ(second->received, std::vector<std::string>{"x"});

    selector.unregisterEnvironmentProvider(std::string_view("P"));
    EXPECT_EQ(second->domainCount(), 1u);
    EXPECT_NO_THROW(selector.unregisterEnvironmentProvider(std::string_view("never registered")));
}

TEST_F(SelectorTest, NullProviderIsRefusedAndLeavesTheRegistryAsItWas) {
    EXPECT_EQ(
        failureOf([&] { selector.registerEnvironmentProvider(std::string_view("P"), IEnvironmentConstructor()); }),
        std::make_pair(Codes::Fail, std::string("Can not register null environment provider")));
    // With no entry for "P" the selector falls through to the file search, so this message shows
    // that the refused call stored nothing.
    EXPECT_EQ(createFailure("P~x"), std::make_pair(Codes::Fail, std::string("Failed to load dynamic library: P")));
}

TEST_F(SelectorTest, ProviderMayCallTheSelectorAgainOnTheSameThread) {
    auto inner = ObjectPtr<ScriptedProvider>::create();
    // The outer provider passes its data back in as a new code: "Outer~Inner~x" becomes "Inner~x"
    // and then "x". A selector that held a non-recursive lock while calling a provider would
    // deadlock here.
    auto outer = ObjectPtr<ScriptedProvider>::create(
        [this](std::string_view data, IEnvironment& environment) { selector.createEnvironment(data, environment); });
    provide("Inner", inner);
    provide("Outer", outer);
    create("Outer~Inner~x");
    EXPECT_EQ(inner->received, std::vector<std::string>{"x"});
    EXPECT_EQ(testData(create("Outer~KxTestEnvironment~deep")), "deep");
}

TEST_F(SelectorTest, NamesThatCouldLeaveTheFolderAreNeverLoaded) {
    // Without the name check "/../Escape" would load this file through the folder lib/.
    const std::string escape = PluginFolder + "Escape.so";
    // Without this file the refusals below would pass for the wrong reason, as a plain missing
    // file gives the same message.
    ASSERT_TRUE(std::filesystem::exists(PluginFolder + "lib/../Escape.so"));
    for (const char* name : {"/../Escape", "../x", "KxTestEnvironment.so", "Kx Test"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(createFailure(std::string(name) + "~x"),
                  std::make_pair(Codes::Fail, "Failed to load dynamic library: " + std::string(name)));
    }
    // RTLD_NOLOAD yields a handle only for a library already in the process, so null shows that
    // none of the attempts loaded it.
    EXPECT_EQ(dlopen(escape.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);

    // Registered names are exact bytes, whatever they hold.
    auto provider = ObjectPtr<ScriptedProvider>::create();
    provide("../x", provider);
    create("../x~d");
    EXPECT_EQ(provider->received, std::vector<std::string>{"d"});
}

TEST_F(SelectorTest, ThreadsShareTheRegistryThroughTheirOwnSelectorObjects) {
    constexpr int Threads = 4;
    constexpr int Rounds = 25;
    std::vector<ObjectPtr<ScriptedProvider>> providers;
    for (int t = 0; t < Threads; ++t) providers.push_back(ObjectPtr<ScriptedProvider>::create());
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The index is captured by value because the loop goes on changing it. The provider list
        // is complete before the first thread starts, and each thread uses its own name and
        // provider, so the received lists need no lock; the registry is what the threads share.
        threads.emplace_back([&, t] {
            auto own = getLibraryInterface<Selector::ILibrary>(SelectorCopy.c_str());
            const std::string name = "T" + std::to_string(t);
            for (int round = 0; round < Rounds; ++round) {
                own.registerEnvironmentProvider(std::string_view(name), providers[t].as<IEnvironmentConstructor>());
                IEnvironment environment;
                own.createEnvironment(std::string_view(name + "~r"), environment);
                own.createEnvironment(std::string_view("KxTestEnvironment~r"), environment);
                own.unregisterEnvironmentProvider(std::string_view(name));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& provider : providers) {
        EXPECT_EQ(provider->received.size(), static_cast<std::size_t>(Rounds));
        EXPECT_EQ(provider->domainCount(), 1u);
    }
}

}  // namespace
