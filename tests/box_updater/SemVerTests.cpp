// The semantic version's text and JSON form.

#include "updater/SemVer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Kestrovanix::SemVer;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Goes through a JSON string, so the tests exercise the JSON conversion and the text parser
// together.
SemVer fromText(const std::string& text) {
    return nlohmann::json(text).get<SemVer>();
}

TEST(SemVer, ReadsAndWritesTheVersionText) {
    struct Case {
        const char* text;
        SemVer version;
        const char* written;
    };
    // Missing parts read as 0 and leading zeros are dropped on writing. Numbers wrap at 2^32:
    // 4294967296 becomes 0 and 4294967297 becomes 1. A hyphen inside an identifier does not split
    // it, and one after "+" belongs to the build part. Identifiers made of digits are held as
    // numbers, so 007 is written as 7.
    const Case cases[] = {
        {"1.2.3-rc.1+build.5", {1, 2, 3, {"rc", 1u}, {"build", 5u}}, "1.2.3-rc.1+build.5"},
        {"1.2", {1, 2, 0, {}, {}}, "1.2.0"},
        {"7", {7, 0, 0, {}, {}}, "7.0.0"},
        {"1.2.3+b-c", {1, 2, 3, {}, {"b-c"}}, "1.2.3+b-c"},
        {"01.02.003", {1, 2, 3, {}, {}}, "1.2.3"},
        {"4294967296.4294967297.0", {0, 1, 0, {}, {}}, "0.1.0"},
        {"1.0.0-alpha-1.007.x1", {1, 0, 0, {"alpha-1", 7u, "x1"}, {}}, "1.0.0-alpha-1.7.x1"},
        {"2.0.0+001", {2, 0, 0, {}, {1u}}, "2.0.0+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SemVer read = fromText(c.text);
        EXPECT_EQ(read, c.version);
        EXPECT_EQ(nlohmann::json(read), c.written);
    }
}

TEST(SemVer, RefusesWhatIsNotAVersionAndKeepsTheTarget) {
    for (const char* text : {"1.2-rc", "1.2.3.4", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-a+b+c", "1.2.3-a_b", "",
                             ".1.2", "1..2", "1.2.3-+b", "v1.2.3", "1.2.3 ", "1.2.3-\xC3\xA9"}) {
        // Every part differs from a default version, so a parser that writes fields before it has
        // accepted the whole text is caught.
        SemVer target{9, 8, 7, {"keep"}, {1u}};
        const SemVer before = target;
        EXPECT_THAT([&] { nlohmann::json(text).get_to(target); },
                    ThrowsMessage<std::runtime_error>(StrEq("Failed to parse SemVer")))
            << text;
        EXPECT_EQ(target, before) << text;
    }
    SemVer target;
    // JSON that is not a string fails in the JSON library's own type check, not with the parser's
    // message.
    EXPECT_THROW(nlohmann::json(123).get_to(target), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json::parse(R"(["1.2.3"])").get_to(target), nlohmann::json::type_error);
}

}  // namespace
