/*
 * Posts new names to the server's /rename route and checks its answer, the hosts file and the
 * commands run. The hosts file lies in the fixture's temporary folder and a recording runner takes
 * the commands, so the machine itself keeps its name. The file is written around the machine's
 * current name before the server starts, and each test then compares its text and permissions with
 * what they were or should become. The runner's list tells whether a request got as far as
 * hostnamectl.
 */
#include "FrontendFixture.h"

#include <sys/stat.h>

#include <system_error>

namespace {

using KxTest::Answer;
using KxTest::readText;
using KxTest::RecordedCommand;
using KxTest::ScriptedAnswer;
using KxTest::writeText;

// The request carries only the new name, so the old one has to be the running machine's own; the
// fixture reads it and builds the file from it.
class FrontendRenameTest : public KxTest::FrontendTest {
protected:
    FrontendRenameTest() : _old(KxTest::currentHostName()) {
        // Mixes names to be replaced with lookalikes to be kept. With the old name "box", the
        // names "box", "box.local" and "box.example.org" change, while "boxhost", "xbox",
        // "other.box.org" and what follows a # stay. The tab, the double space and the indented
        // last line show whether spacing survives.
        writeText(hostsFile(),
                  "127.0.0.1\tlocalhost\n"
                  "127.0.1.1\t" +
                      _old + " " + _old + ".local  " + _old + "host x" + _old +
                      "\n"
                      "# " +
                      _old +
                      " stays in comments\n"
                      "10.0.0.9 other." +
                      _old + ".org " + _old + ".example.org # " + _old +
                      "\n"
                      "  " +
                      _old + "\n");
        ::chmod(hostsFile().c_str(), 0640);
    }
    void SetUp() override {
        // The checks below need an old name that no other name of the file contains by chance.
        if (_old.empty() || _old == "localhost" || _old == "other" || _old == "org") GTEST_SKIP();
        // Not reached when the test is skipped, as GTEST_SKIP returns from SetUp; the test body
        // does not run then either.
        start();
    }

    std::filesystem::path hostsFile() const { return _root / "hosts"; }
    Answer rename(const std::string& body) const { return post("/rename", body); }
    // Takes the text read before the request. The mode 0640 is checked too, since a file put in
    // place of the old one could have the right text and other permissions.
    void expectNothingChanged(const std::string& hosts) const {
        EXPECT_EQ(readText(hostsFile()), hosts);
        EXPECT_EQ(std::filesystem::status(hostsFile()).permissions(), static_cast<std::filesystem::perms>(0640));
    }

    // Set after the base class has made the temporary folder and before the constructor's body,
    // which needs both.
    const std::string _old;
};

TEST_F(FrontendRenameTest, RenamesTheHostNamesOfTheHostsFileAndTheHost) {
    const Answer answer = rename(R"({"name":"newbox"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    // Differs from the text the constructor wrote in four names only; everything else, spacing
    // included, is byte for byte the same.
    EXPECT_EQ(readText(hostsFile()),
              "127.0.0.1\tlocalhost\n"
              "127.0.1.1\tnewbox newbox.local  " +
                  _old + "host x" + _old +
                  "\n"
                  "# " +
                  _old +
                  " stays in comments\n"
                  "10.0.0.9 other." +
                  _old + ".org newbox.example.org # " + _old +
                  "\n"
                  "  " +
                  _old + "\n");
    EXPECT_EQ(std::filesystem::status(hostsFile()).permissions(), static_cast<std::filesystem::perms>(0640));
    const auto commands = _runner->commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, RecordedCommand::Kind::run);
    EXPECT_EQ(commands[0].call.program, "hostnamectl");
    // The name is an argument of its own, not part of a command line.
    EXPECT_EQ(commands[0].call.arguments, (std::vector<std::string>{"set-hostname", "newbox"}));
    EXPECT_EQ(logged(spdlog::level::info, "FrontendServer: rename host request, new name: newbox"), 1u);
    EXPECT_EQ(logged(spdlog::level::info, "FrontendServer: host renamed to newbox"), 1u);
}

TEST_F(FrontendRenameTest, RefusedRequestsRunNothing) {
    const std::string hosts = readText(hostsFile());
    // Three kinds of refusal: a string that is no single host name label (64 letters are one above
    // the limit of 63, and a dot would make two labels), JSON without a string called name, and
    // text that is no JSON.
    const struct {
        std::string body;
        const char* answer;
    } cases[] = {
        {R"({"name":"-a"})", "Invalid hostname"},
        {R"({"name":"a-"})", "Invalid hostname"},
        {R"({"name":""})", "Invalid hostname"},
        {R"({"name":")" + std::string(64, 'a') + R"("})", "Invalid hostname"},
        {R"({"name":"box;reboot"})", "Invalid hostname"},
        {R"({"name":"new.box"})", "Invalid hostname"},
        {R"({"name":5})", "Field 'name' is missing or not a string"},
        {R"(["newbox"])", "Field 'name' is missing or not a string"},
        {R"({"other":"newbox"})", "Field 'name' is missing or not a string"},
        {R"("newbox")", "Field 'name' is missing or not a string"},
        {"newbox", "Invalid request body"},
        {R"({"name":"newbox")", "Invalid request body"},
        {"", "Invalid request body"},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.body);
        const Answer answer = rename(request.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, request.answer);
        EXPECT_EQ(answer.contentType, "text/plain");
    }
    // Checked after the loop, so it holds for all the requests together.
    EXPECT_TRUE(_runner->commands().empty());
    expectNothingChanged(hosts);
}

TEST_F(FrontendRenameTest, AHostsFileThatCannotBeReplacedFailsTheRename) {
    const std::string hosts = readText(hostsFile());
    // The temporary file beside it cannot be created.
    std::filesystem::create_directories(_root / "hosts.tmp" / "inside");
    // The empty command list below shows that a hosts file that cannot be written stops the rename
    // before hostnamectl is run.
    const Answer answer = rename(R"({"name":"newbox"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Failed to rename host");
    EXPECT_EQ(logged(spdlog::level::err, "FrontendServer: failed to rename host to newbox"), 1u);
    EXPECT_TRUE(_runner->commands().empty());
    expectNothingChanged(hosts);

    // With the obstacle gone, the missing hosts file is the only reason left for the second
    // failure.
    std::filesystem::remove_all(_root / "hosts.tmp");
    std::filesystem::remove(hostsFile());
    EXPECT_EQ(rename(R"({"name":"newbox"})").status, 500);
    EXPECT_TRUE(_runner->commands().empty());
}

// Covers a command that ran and returned 1, and one that could not be started, for which the
// runner throws. Both times the hosts file must keep its old text and mode, so that it does not
// name a host that was never renamed.
TEST_F(FrontendRenameTest, AFailingHostnamectlLeavesTheHostsFileAsItWas) {
    const std::string hosts = readText(hostsFile());
    const struct {
        ScriptedAnswer hostnamectl;
        int status;
        const char* body;
    } cases[] = {
        {{.result = {.exitStatus = 1, .output = "Access denied", .errorOutput = {}}, .error = {}},
         500,
         "Failed to rename host"},
        {{.result = {},
          .error = std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "hostnamectl"))},
         400,
         "Invalid request body"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.body);
        // Set anew in each round, before the request that is to meet it.
        _runner->script("hostnamectl", failure.hostnamectl);
        const Answer answer = rename(R"({"name":"newbox"})");
        EXPECT_EQ(answer.status, failure.status);
        EXPECT_EQ(answer.body, failure.body);
        expectNothingChanged(hosts);
    }
    // The runner's list grows over both rounds: one call for each request, so a failure is not
    // tried again.
    EXPECT_EQ(_runner->commands().size(), 2u);
}

}  // namespace
