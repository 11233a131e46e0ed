// Attacks of an outsider on the studio network, replayed on the unchanged service program in the
// sandbox: requests that other sites make a browser send, text that would forge or flood the log,
// the longest host name, a failing power command, settings files that cannot be read, malformed
// requests and heads that never end.

#include "AttackSandbox.h"

#include <kestrovanix/testsupport/Eventually.h>
#include <kestrovanix/testsupport/RawConnection.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace KxTest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWebPort = 80;
const std::string kForged = "[2000-01-01 00:00:00.000] [main] [critical] forged";

bool hasForgedLine(const std::string& text) {
    return text.rfind(kForged, 0) == 0 || text.find("\n" + kForged) != std::string::npos;
}

std::string headerFields(int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-Field-" + std::to_string(i) + ": value\r\n";
    return fields;
}

// The headers of a page's own request, as a browser sends them for a page loaded by this name.
httplib::Headers rebound(const std::string& name) {
    return {{"Host", name}, {"Origin", "http://" + name}, {"Sec-Fetch-Site", "same-origin"}};
}

TEST_F(AttackTest, RequestsFromOtherSitesThatWouldChangeTheBoxAreRefused) {
    startService();
    const std::string before = readText(settingsFile());
    const std::string changed = R"({"serverSettings": {"ip": "127.0.0.1"}, "trackerSettings": {"cameraId": 9}})";
    const struct {
        const char* name;
        const char* method;
        const char* path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        // Any page a technician opens can send these.
        {"a form of another site", "POST", "/applysettings", {{"Origin", "http://evil.example"}}, 403},
        {"a sandboxed page", "POST", "/applysettings", {{"Origin", "null"}}, 403},
        {"an image tag", "GET", "/reboot", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"a sibling site", "GET", "/shutdown", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"a link", "GET", "/debug/record/start", {{"Origin", "http://evil.example"}}, 403},
        {"HEAD runs the GET route", "HEAD", "/reboot", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        // What a browser sends after a DNS rebinding: the page's own name, which now leads to the box.
        {"a rebound name", "GET", "/debug/record/start", rebound("evil.example"), 403},
        {"a rebound name posting", "POST", "/applysettings", rebound("evil.example"), 403},
        {"a rebound name with a port and a trailing dot", "POST", "/applysettings", rebound("Evil.Example.:80"), 403},
        // Reading changes nothing.
        {"a read", "GET", "/status", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.method, c.path, c.headers, changed, "text/plain").status, c.status);
    }
    EXPECT_EQ(readText(settingsFile()), before);
    EXPECT_EQ(standinCalls(), "");
    EXPECT_NE(get("/debug/record/state").body.find("\"enabled\": false"), std::string::npos);
    EXPECT_NE(output().find("FrontendServer: refused a cross-site POST /applysettings from origin http://evil.example"),
              std::string::npos);
    EXPECT_NE(output().find("FrontendServer: refused a POST /applysettings by the host name evil.example,"),
              std::string::npos);

    // A refused name says what the box refuses by it and which names it takes; the name given comes
    // back as the log has it.
    EXPECT_EQ(request("POST", "/applysettings", {{"Origin", "http://evil.example"}}, changed, "text/plain").body,
              "Cross-site request refused");
    const std::string refused =
        "By this name the box refuses changes from a browser: settings, renaming and software installs, and the "
        "power and recording requests when the browser marks them. ";
    const std::string takes =
        refused + "It takes them by an IP address, its host name or " + hostName + ".local; it was opened as ";
    const std::string longName = std::string(300, 'a') + ".example";
    for (const auto& [name, shown] : {std::pair<std::string, std::string>{"Box.Studio.Lan.:80", "Box.Studio.Lan.:80"},
                                      {"box\tstudio.lan", "box\\x09studio.lan"},
                                      {longName, std::string(256, 'a') + "… (308 bytes)"}}) {
        SCOPED_TRACE(name);
        const Reply refused = request("GET", "/debug/record/start", rebound(name));
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, takes + shown);
    }

    // Names that no web page can make a browser resolve to the box: its addresses, names without a
    // dot and mDNS names.
    for (const char* name : {"127.0.0.1", "127.0.0.1:80", "[::1]:80", "localhost", "LOCALHOST.", hostName,
                             "kx-attack-box.local", "kx-attack-box-2.local:80"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(request("GET", "/debug/record/stop", rebound(name)).status, 403);
    }

    // The box's own pages, an address typed in, and scripts that send neither header, whatever
    // their content type.
    EXPECT_EQ(request("POST", "/applysettings", {{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}},
                      changed, "text/plain")
                  .status,
              200);
    EXPECT_NE(request("GET", "/debug/record/stop", {{"Sec-Fetch-Site", "none"}}).status, 403);
    EXPECT_EQ(post("/applysettings", R"({"serverSettings": {"ip": "127.0.0.1"}})", "text/plain").status, 200);
}

TEST_F(AttackTest, TextFromRequestsIsCutAndEscapedInTheLog) {
    startService();
    const std::size_t before = output().size();
    const std::string large = R"({"version": ")" + std::string(1000000, 'x') + R"("})";
    for (int i = 0; i < 20; ++i) EXPECT_NE(post("/updateto", large).status, 0);
    // A few lines a request, not the megabyte.
    EXPECT_LT(output().size() - before, 64u * 1024u);

    post("/updateto", "x\n" + kForged + " by a body\n", "text/plain");
    const Reply rename = post("/rename", R"({"name": "a\n)" + kForged + R"( by a name"})");
    EXPECT_EQ(rename.status, 400);
    EXPECT_EQ(rename.body, "Invalid hostname");
    ASSERT_TRUE(eventually([&] { return output().find("new name: a\\n" + kForged) != std::string::npos; })) << output();
    EXPECT_NE(output().find("request body: x\\n" + kForged + " by a body\\n"), std::string::npos);
    EXPECT_FALSE(hasForgedLine(output()));
}

TEST_F(AttackTest, HostNamesOfSixtyThreeCharactersReadBackWhole) {
    const std::string first(63, 'a');
    const std::string second = "b" + std::string(61, '0') + "b";
    ASSERT_EQ(::sethostname(first.data(), first.size()), 0) << std::strerror(errno);
    writeText("/etc/hosts", "127.0.1.1\t" + first + "\n");
    startService();
    // The start-up line.
    EXPECT_NE(output().find("\n" + first + ".local\n"), std::string::npos) << output();

    for (const std::string& name : {second, first}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(post("/rename", nlohmann::json{{"name", name}}.dump()).status, 200);
        const auto info = nlohmann::json::parse(get("/networkInfo").body, nullptr, false);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info.value("host", ""), name + ".local");
        EXPECT_EQ(readText("/etc/hosts"), "127.0.1.1\t" + name + "\n");
    }
    EXPECT_EQ(standinCalls(), "hostnamectl set-hostname " + second + "\nhostnamectl set-hostname " + first + "\n");
}

TEST_F(AttackTest, APowerCommandThatFailsIsReportedAndTheServiceRunsOn) {
    setShutdownStatus(1);
    startService();
    for (const char* path : {"/reboot", "/shutdown"}) {
        SCOPED_TRACE(path);
        const Reply failed = get(path);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "Shutdown command failed with status 1");
        EXPECT_EQ(failed.contentType, "text/plain");
    }
    EXPECT_EQ(get("/status").status, 200);
    EXPECT_NE(output().find(R"(FrontendServer: "shutdown -r +1" failed with status 1; the service keeps running)"),
              std::string::npos);

    setShutdownStatus(0);
    const Reply restarting = get("/reboot");
    EXPECT_EQ(restarting.status, 200);
    EXPECT_EQ(restarting.body, "System will be restarted in 1 minute");
    EXPECT_EQ(_service->awaitExit(std::chrono::seconds(120)), 0) << output() << errors();
    expectNoSanitizerReport();
    EXPECT_EQ(standinCalls(), "shutdown -r +1\nshutdown -h +1\nshutdown -r +1\n");
}

TEST_F(AttackTest, ASettingsFileThatCannotBeReadIsNamedAndTheServiceStartsAnyway) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        // Start-up used to wait for a writer.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0); }, "not a regular file"},
        // A regular file that no read gets anything from, even as root.
        {"unreadable", [&] { fs::create_symlink("/proc/self/mem", settingsFile()); }, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settingsFile());
        c.make();
        startService();
        EXPECT_NE(output().find(std::string("Settings::fromFile: failed to read settings: ") + c.reason),
                  std::string::npos)
            << output();
        stopService();
        _service.reset();
    }
}

TEST_F(AttackTest, MalformedRequestsAreAnsweredAtOnceAndHeadsThatNeverEndAreClosed) {
    startService();
    std::string ranges = "0-";
    while (ranges.size() < 8000) ranges += ",0-";
    // Hidden in a body: the library must never read it as a request.
    const std::string reboot = "GET /reboot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string closing = "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const struct {
        const char* name;
        std::string sent;
        std::string answer;  // how the answer begins; empty: closed without one
    } cases[] = {
        // Cut at the NUL, the path named index.html, served as text.
        {"a NUL in the path", "GET /index.html%00.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
        {"lengths that disagree",
         "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 500\r\n\r\n{}",
         "HTTP/1.1 400 "},
        // No body: the settings text is empty, which changes nothing.
        {"a POST without a body or its length", "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 304 "},
        {"the 101st header field", "GET /status HTTP/1.1\r\n" + headerFields(101), "HTTP/1.1 431 "},
        {"more than 64 KiB of head", "GET /status HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n", "HTTP/1.1 431 "},
        // Answered from the head alone, before any byte of a body that could be hundreds of megabytes.
        {"a chunked body on no route",
         "POST /nonexistent HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\n" + closing},
        {"a chunked form",
         "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
         "HTTP/1.1 411 "},
        {"a compressed body",
         "POST /nonexistent HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
         "Content-Length: 306000\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type\r\n" + closing},
        {"a length the library would skip for its bare line feed",
         "POST /nonexistent HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\n\r\n", "HTTP/1.1 400 "},
        {"an empty length", "POST /nonexistent HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:\r\n\r\n",
         "HTTP/1.1 400 "},
        {"a body on no route", "POST /nonexistent HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300000000\r\n\r\n",
         "HTTP/1.1 413 "},
        {"a body past 64 KiB", "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n" + closing},
        {"a body past 64 KiB with an expectation",
         "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 "},
        {"thousands of ranges", "GET /settings.js HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + ranges + "\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + closing},
        // The next request on the connection is not answered: the answer says so.
        {"a chunked body and a request after it",
         "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\n" + closing},
        {"a length the library would decode",
         "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %34%31\r\n\r\n" + reboot, "HTTP/1.1 400 "},
        {"a field name with a blank before its colon",
         "POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding : chunked\r\n\r\n" + reboot,
         "HTTP/1.1 400 "},
        {"lines ending in a bare line feed", "GET /status HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 "},
        // Past the head's deadline.
        {"an idle connection", "", ""},
        {"a head that never ends", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n", ""},
    };
    // All at once, so that the deadlines run out together.
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const auto& c : cases) {
        connections.push_back(std::make_unique<RawConnection>(kWebPort));
        ASSERT_TRUE(connections.back()->connected()) << c.name;
        if (!c.sent.empty()) {
            EXPECT_TRUE(connections.back()->send(c.sent)) << c.name;
        }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::optional<std::string> received = connections[i]->untilClosed(std::chrono::seconds(120));
        ASSERT_TRUE(received) << "still open";
        EXPECT_EQ(received->substr(0, cases[i].answer.size()), cases[i].answer) << *received;
        if (cases[i].answer.empty()) {
            EXPECT_EQ(*received, "");
        }
    }
    EXPECT_EQ(get("/status").status, 200);
    EXPECT_EQ(standinCalls(), "");
}

// Heads the HTTP library alone would read otherwise than the client meant them.
TEST_F(AttackTest, HeadsAreReadAsTheClientMeantThemOrRefused) {
    writeText(AttackSandbox::logFolder() / "kestrovanix.log", "one\ntwo\nthree\n");
    startService();
    const std::string appversion = "GET /appversion HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const struct {
        const char* name;
        std::string fields;
        const char* status;
    } cases[] = {
        {"close in capitals", "Connection: CLOSE\r\n", "HTTP/1.1 200 "},
        {"close among tokens", "Connection: keep-alive, close\r\n", "HTTP/1.1 200 "},
        {"a vertical tab in a value", "User-Agent: a\vb\r\n", "HTTP/1.1 400 "},
        {"a DEL in a value", "User-Agent: a\x7f\r\n", "HTTP/1.1 400 "},
        {"two Hosts", "Host: evil.example\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(kWebPort);
        ASSERT_TRUE(connection.connected());
        // The request behind it must not be answered: the connection ends with the first answer.
        EXPECT_TRUE(connection.send(appversion + c.fields + "\r\n" + appversion + "\r\n"));
        const std::optional<std::string> received = connection.untilClosed(std::chrono::seconds(120));
        ASSERT_TRUE(received) << "still open";
        EXPECT_EQ(received->substr(0, std::strlen(c.status)), c.status) << *received;
        const std::size_t headEnd = received->find("\r\n\r\n");
        EXPECT_LT(received->find("\r\nConnection: close\r\n"), headEnd) << *received;
        EXPECT_EQ(received->find("HTTP/1.1 ", headEnd), std::string::npos) << *received;
    }

    // A download manager resuming with a Range would append a second copy of the part it has.
    const Reply download = request("GET", "/logdownload", {{"Range", "bytes=5-9"}});
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "<p>one</p>\n<p>two</p>\n<p>three</p>\n");
    fs::remove(AttackSandbox::logFolder() / "kestrovanix.log");

    // RFC 9110: no 100 Continue to HTTP/1.0. The serving thread reads heads in the order they
    // came: once the HTTP/1.1 client has its 100, the HTTP/1.0 head has been read too.
    const std::string expecting =
        "POST /applysettings HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\n";
    RawConnection old(kWebPort);
    RawConnection current(kWebPort);
    ASSERT_TRUE(old.connected() && current.connected());
    EXPECT_TRUE(old.send(expecting));
    EXPECT_TRUE(
        current.send("POST /applysettings HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                     "Content-Length: 2\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(current.until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(old.send("{}"));
    const std::optional<std::string> answered = old.untilClosed(std::chrono::seconds(120));
    ASSERT_TRUE(answered) << "still open";
    EXPECT_EQ(answered->substr(0, 13), "HTTP/1.1 200 ") << *answered;
    EXPECT_TRUE(current.send("{}"));
    EXPECT_EQ(get("/status").status, 200);
}

}  // namespace
}  // namespace KxTest
