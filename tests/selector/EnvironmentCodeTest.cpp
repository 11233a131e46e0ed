/*
 * Checks how an environment code is taken apart into a name and data, and put together again. A
 * code with a tilde is split there; one without is decoded as the older base64 record and
 * converted to a current name and data.
 */
#include <kestrovanix/selector/EnvironmentSelector.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace Kestrovanix::Zyl::EnvironmentSelector;

struct CodeCase {
    const char* code;
    const char* name;
    const char* data;
};

// Converted data comes out in the URL-safe alphabet without padding, whichever alphabet the input
// used.
TEST(EnvironmentCodeTest, SplitsAtTheFirstTildeOrConvertsTheOlderForm) {
    const CodeCase cases[] = {
        {"A~B~C", "A", "B~C"},
        {"~X", "", "X"},
        {"A~", "A", ""},
        {"KestrovanixZylEnvironmentPillars~AQID", "KestrovanixZylEnvironmentPillars", "AQID"},
        // A "Rigid" record of bytes FB FF BF, in either alphabet, with or without "=".
        {"AAVSaWdpZAP7/78=", "KestrovanixZylEnvironmentHorizontalGrid", "-_-_"},
        {"AAVSaWdpZAP7_78", "KestrovanixZylEnvironmentHorizontalGrid", "-_-_"},
        {"AAVSaWdpZAA=", "KestrovanixZylEnvironmentHorizontalGrid", ""},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        auto [name, data] = parse(c.code);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(data, c.data);
    }
    EXPECT_EQ(std::string(HorizontalGridName).size(), 39u);
}

// None of these codes has a tilde, so each one takes the older path and fails at a different step
// of it.
TEST(EnvironmentCodeTest, OlderFormFailuresNameTheirCause) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "KestrovanixSerialization error buf != nullptr"},
        {"AQVSaWdpZAP7_78", "need VersionConverter implementation"},
        {"AARTb2Z0AA", "Failed to match new environment name for old environment kind == Soft"},
        {"Q#==", "Wrong base64 string"},
    };
    for (const auto& [code, message] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(KxTest::thrownText<std::runtime_error>([&] { parse(code); }), message);
    }
}

TEST(EnvironmentCodeTest, BuildWritesTheCurrentFormThatParseSplits) {
    EXPECT_EQ(build("A", "B~C"), "A~B~C");
    EXPECT_EQ(build("", ""), "~");
    // Data may contain tildes because only the first one splits. A name may not: "A~B" with data
    // "C" would come back as "A" and "B~C".
    auto [name, data] = parse(build("Name", "x~y"));
    EXPECT_EQ(name, "Name");
    EXPECT_EQ(data, "x~y");
}

}  // namespace
