// The shell utilities: the popen reader, line-break removal, the blank check, the host name and its
// check, and outside text in log lines.

#include "system/LogText.h"
#include "system/Utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UtilsExec, ReturnsEverythingTheCommandPrints) {
    // Longer than one read of the pipe.
    EXPECT_EQ(Utils::exec("printf '%300s' '' | tr ' ' x"), std::string(300, 'x'));
    // The doubled backslashes reach the shell as \n, which printf turns into line breaks. Only
    // standard output comes back, its last line break included; what goes to standard error is not
    // in the result.
    EXPECT_EQ(Utils::exec("printf 'one\\ntwo\\n'; echo gone >&2"), "one\ntwo\n");
    EXPECT_EQ(Utils::exec("true"), "");
    // A command the shell cannot find gives an empty string, like one that prints nothing. The
    // redirect keeps the shell's complaint out of the test's own output.
    EXPECT_EQ(Utils::exec("kx-no-such-command-anywhere 2>/dev/null"), "");
}

TEST(UtilsTrimAll, RemovesEveryLineBreak) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\n", "ab"}, {"\r\n\n\r", ""}, {"1.4.2\n", "1.4.2"}, {"no breaks", "no breaks"}, {"", ""}};
    // The pair is copied because trimAll changes the string it is given and the table is const.
    // The address check shows that the result is that same string, not a copy.
    for (auto [text, trimmed] : cases) {
        std::string& result = Utils::trimAll(text);
        EXPECT_EQ(&result, &text);
        EXPECT_EQ(text, trimmed);
    }
}

TEST(UtilsIsBlank, OnlySpacesTabsAndLineBreaks) {
    // The NUL case is built with a length, since a plain "\0" literal would arrive as an empty
    // string, which counts as blank.
    const std::pair<std::string, bool> cases[] = {
        {"", true},    {" \t\r\n", true}, {"  ", true},        {" A1 ", false},
        {"\v", false}, {"\f", false},     {"\xC2\xA0", false}, {std::string(1, '\0'), false},
    };
    for (const auto& [text, blank] : cases) {
        EXPECT_EQ(Utils::isBlank(text), blank) << Utils::sanitizeForLog(text);
    }
}

TEST(UtilsIsValidHostName, OneLabelOfAsciiLettersDigitsAndInnerHyphens) {
    // 63 bytes is the longest name that passes; 64 fail.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"norvo-01", true},
        {"Studio4-Cam2", true},
        {std::string(63, 'k'), true},
        {"", false},
        {std::string(64, 'k'), false},
        {"-norvo", false},
        {"norvo-", false},
        {"-", false},
        {"norvo_01", false},
        {"norvo.local", false},
        {"norvo 01", false},
        {"n\xC3\xB6rvo", false},
        {"norvo;reboot", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(Utils::isValidHostName(name), valid) << name;
    }
}

}  // namespace

namespace {

TEST(LogText, CutsTo256BytesAndEscapesControlCharacters) {
    const std::string a255(255, 'a');
    // The limit counts input bytes, before escaping. In the 258-byte case the two-byte é would
    // fill bytes 256 and 257, so the cut moves back to 255.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"line\n[main] [info] forged\r\n", "line\\n[main] [info] forged\\r\\n"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(300, 'a'), std::string(256, 'a') + "… (300 bytes)"},
        // A character is never cut in two.
        {a255 + "é" + "b", a255 + "… (258 bytes)"},
        {"é" + std::string(300, '\n'), "é" +
                                           [] {
                                               std::string escaped;
                                               // The é takes two of the 256 bytes, which leaves
                                               // room for 254 line breaks, although each is two
                                               // characters long once escaped.
                                               for (int i = 0; i < 254; ++i) escaped += "\\n";
                                               return escaped;
                                           }() +
                                           "… (302 bytes)"},
    };
    for (const auto& [text, logged] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Utils::sanitizeForLog(text), logged);
        EXPECT_EQ(fmt::format("<{}>", Utils::loggable(text)), "<" + logged + ">");
    }
}

}  // namespace
