/*
 * Sends HTTP requests to a FrontendServer and checks the answers' status, body and content type. A
 * test first prepares what the routes read, such as the status board, files under _root or
 * scripted commands, starts the server with start() and sends requests through get, getSlow or
 * post; some change the files or interfaces while it runs. Effects that an answer does not show
 * are read from the recorded commands, the application's terminate and restart calls, the log and
 * the settings file. Where a client library would get in the way, the tests open sockets of their
 * own: to occupy a port, to send half a request, or to put something unopenable at the log's path.
 */
#include "FrontendFixture.h"
#include "frontend/LogFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using KxTest::Answer;
using KxTest::readText;
using KxTest::RecordedCommand;
using KxTest::writeText;

// count lines "line 1" to "line <count>", each ending in a line feed.
std::string numberedLines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// Lines first to last as the log routes give them, both ends included: paragraphs(10, 30) is 21
// lines. A first above last gives an empty text.
std::string paragraphs(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "<p>line " + std::to_string(i) + "</p>\n";
    return text;
}

class FrontendServerTest : public KxTest::FrontendTest {};

TEST_F(FrontendServerTest, StatusRoutesGiveTheBoardsTexts) {
    _status->setGenlockState(GenlockState::On);
    _status->setDataFrequencyStats(1.0f, 2.0f, 4.0f);
    _status->setState(AppState::Tracking6Dof);
    Kestrovanix::FreeDProtocol::FreeD_D1 data{};
    data.cameraId = 3;
    data.x = 1.5f;
    _status->setTrackingData(data);
    Kestrovanix::TrackingStateStatistics statistics{};
    // A quarter is exact in binary, so no rounding digits appear in the JSON and the search
    // further down can look for 0.25 literally.
    statistics.maxVelocityMagnitude = 0.25f;
    _status->setTrackingStatistics(statistics);
    // eth0 comes last in the list, yet its address is the expected one: the choice goes by the
    // interface's name and not by its position.
    setInterfaces({{"lo", "127.0.0.1"}, {"end0", "10.0.0.2"}, {"eth0", "10.0.0.1"}});
    start();

    const struct {
        const char* path;
        std::string body;
        const char* contentType;
    } cases[] = {
        {"/status", R"({"averageFrequency":2.0,"genlocked":"On","maxFrequency":4.0,"minFrequency":1.0})",
         "application/json"},
        {"/trackingStatus", _status->getTrackingDataJson(), "application/json"},
        {"/trackingStatistics", _status->getTrackingStatisticsJson(), "application/json"},
        {"/appversion", R"({"version": "1.0.0-rc.4" })", "application/json"},
        {"/networkInfo", R"({"host":")" + KxTest::currentHostName() + R"(.local","ip":"10.0.0.1"})",
         "application/json"},
    };
    for (const auto& route : cases) {
        SCOPED_TRACE(route.path);
        const Answer answer = get(route.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, route.body);
        EXPECT_EQ(answer.contentType, route.contentType);
    }
    // The loop compared both tracking routes with the board's own JSON, which would also match if
    // the board had dropped its data. These searches show that the values set above are in it.
    EXPECT_NE(get("/trackingStatus").body.find(R"("cameraId":3)"), std::string::npos);
    EXPECT_NE(get("/trackingStatistics").body.find(R"("maxVelocityMagnitude":0.25)"), std::string::npos);
    // The blanks belong to the expected text: 12 characters before the quoted version, 12 for the
    // version with its quotes, and 2 for the blank and the closing brace.
    EXPECT_EQ(get("/appversion").body.size(), 26u);
}

TEST_F(FrontendServerTest, NetworkInfoFallsBackToEnd0ThenNull) {
    start();
    const struct {
        std::vector<Utils::InterfaceAddress> interfaces;
        const char* ip;
    } cases[] = {
        {{{"wlan0", "192.168.1.5"}, {"end0", "10.0.0.2"}}, "10.0.0.2"},
        {{{"wlan0", "192.168.1.5"}}, "NULL"},
        {{}, "NULL"},
    };
    for (const auto& network : cases) {
        // The server is already running, so the route has to look the interfaces up for each
        // request. Had it kept its first answer, the second case would still give 10.0.0.2.
        setInterfaces(network.interfaces);
        // The fallback is the string NULL; a JSON null would compare unequal. A body that is not
        // JSON or has no ip makes parse or at throw, which fails the test as well.
        EXPECT_EQ(nlohmann::json::parse(get("/networkInfo").body).at("ip"), network.ip);
    }
}

TEST_F(FrontendServerTest, StaticFilesComeFirstAndStayInsideTheirFolder) {
    writeText(_root / "www" / "index.html", "<html>box</html>");
    // Shares its name with the /status route, so the request below tells which of the two is asked
    // first: the file's text must come back, not the board's JSON.
    writeText(_root / "www" / "status", "a file named like a route");
    // Lies one folder above the served one, so a single step upwards would reach it. The loop
    // below searches the answers for this text.
    writeText(_root / "secret.txt", "outside the folder");
    start();

    const Answer index = get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>box</html>");
    EXPECT_EQ(index.contentType, "text/html");
    EXPECT_EQ(get("/status").body, "a file named like a route");
    EXPECT_EQ(get("/no/such/route").status, 404);
    // The same climb out of the folder in five spellings: plain, with the dots encoded, by way of
    // a subfolder, with dots and slash encoded, and with the slash alone encoded. Which refusal
    // comes back is left open; 200 and the file's text are ruled out.
    for (const char* path :
         {"/../secret.txt", "/%2e%2e/secret.txt", "/a/../../secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt"}) {
        SCOPED_TRACE(path);
        const Answer answer = get(path);
        EXPECT_NE(answer.status, 200);
        EXPECT_EQ(answer.body.find("outside the folder"), std::string::npos);
    }
}

TEST_F(FrontendServerTest, WithoutTheStaticFolderTheApiStillAnswers) {
    // The usual folder does hold an index, so a server that fell back to it when its own folder is
    // missing would answer 200 below instead of 404.
    KxTest::writeText(_root / "www" / "index.html", "unused");
    FrontendServer::Host chosen = host();
    chosen.staticFolder = _root / "missing";
    start(chosen);
    EXPECT_EQ(get("/").status, 404);
    EXPECT_EQ(get("/index.html").status, 404);
    EXPECT_EQ(get("/appversion").status, 200);
}

TEST_F(FrontendServerTest, LogRoutesGiveTheTailAndTheWholeFile) {
    start();
    const std::filesystem::path log = _root / "kestrovanix.log";
    const struct {
        const char* name;
        std::string file;
        // /logcontent gives up to 21 lines from the end: of thirty lines, 10 to 30; of five, all
        // of them.
        std::string content;
        // /logdownload wraps the lines in the same way but leaves none out.
        std::string download;
    } cases[] = {
        {"five lines", numberedLines(5), paragraphs(1, 5), paragraphs(1, 5)},
        {"thirty lines", numberedLines(30), paragraphs(10, 30), paragraphs(1, 30)},
        {"last line without line feed", "line 1\nline 2", paragraphs(1, 2), paragraphs(1, 2)},
        {"markup unchanged", "<script>alert(1)</script> & more\n", "<p><script>alert(1)</script> & more</p>\n",
         "<p><script>alert(1)</script> & more</p>\n"},
        {"empty", "", "", ""},
    };
    for (const auto& file : cases) {
        SCOPED_TRACE(file.name);
        // The file is rewritten under the running server, so both answers must come from its
        // present content and not from an earlier round.
        writeText(log, file.file);
        const Answer content = get("/logcontent");
        EXPECT_EQ(content.status, 200);
        EXPECT_EQ(content.body, file.content);
        EXPECT_EQ(content.contentType, "text/plain");
        const Answer download = getSlow("/logdownload");
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.body, file.download);
        EXPECT_EQ(download.contentType, "application/octet-stream");
    }
}

TEST_F(FrontendServerTest, TheTailIsReadFromTheEndAcrossBlocksAndTheDownloadIsStreamed) {
    // What reading every line would give: the last lines + 1, or all.
    const auto reference = [](const std::string& text, std::size_t lines) {
        std::vector<std::string> all;
        std::istringstream in(text);
        // getline also gives a last line that has no line feed, but nothing after a final line
        // feed. So "\n" counts as one empty line, and an empty text as none.
        for (std::string line; std::getline(in, line);) all.push_back(line);
        const std::size_t first = lines != 0 && lines < all.size() ? all.size() - lines - 1 : 0;
        std::string content;
        for (std::size_t i = first; i < all.size(); ++i) content += "<p>" + all[i] + "</p>\n";
        return content;
    };
    const std::size_t block = LogFile::blockSize;
    // Counted from the start of the file, the first text has a line feed as the last byte of its
    // first block and another as the first byte of its third. The second has a line of three whole
    // blocks, so a search for its beginning must carry on over several reads.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"line feeds on both sides of a block's edge",
         std::string(block - 1, 'a') + "\n" + std::string(block, 'b') + "\n\n" + numberedLines(30)},
        {"lines longer than a block", std::string(3 * block, 'c') + "\n" + std::string(block + 7, 'd')},
        {"empty lines at the end", numberedLines(25) + "\n\n\n"},
        {"one line feed", "\n"},
        {"many short lines", numberedLines(40000)},
    };
    start();
    const std::filesystem::path log = _root / "kestrovanix.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(log, c.text);
        // Called directly, because the line count is a parameter here and the route offers none.
        EXPECT_EQ(FrontendServer::getLogContent(20, log), reference(c.text, 20));
        // A count of 1 gives the last two lines, the smallest tail that still has to find a line's
        // beginning.
        EXPECT_EQ(FrontendServer::getLogContent(1, log), reference(c.text, 1));
        EXPECT_EQ(getSlow("/logdownload").body, reference(c.text, 0));
    }
}

TEST_F(FrontendServerTest, LogRoutesNameAMissingOrUnreadableFile) {
    start();
    const std::filesystem::path log = _root / "kestrovanix.log";
    EXPECT_EQ(get("/logcontent").body, "Log file is not exists");
    EXPECT_EQ(getSlow("/logdownload").body, "Log file is not exists");

    // A socket bound at the path exists and cannot be opened.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array and strcpy checks no length. The strict comparison leaves
    // room for the terminating zero, and a path that is too long ends the test before the copy.
    ASSERT_LT(log.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, log.c_str());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(get("/logcontent").body, "Failed to open log file");
    EXPECT_EQ(getSlow("/logdownload").body, "Failed to open log file");
    ::close(socket);
    // Closing a Unix socket leaves its file behind. Without this removal the folder below could
    // not be created under the same name.
    std::filesystem::remove(log);

    // On Linux a folder can be opened for reading, but reading from it fails. The route answers
    // that like an empty log and with neither of the two messages above.
    std::filesystem::create_directory(log);
    const Answer directory = get("/logcontent");
    EXPECT_EQ(directory.status, 200);
    EXPECT_EQ(directory.body, "");
}

TEST_F(FrontendServerTest, PowerRoutesTerminateOnlyWhenTheCommandSucceeded) {
    start();
    const struct {
        const char* path;
        const char* body;
        // Used twice: to compare with the recorded command, and as the key under which the second
        // loop scripts a failure. The +1 is shutdown's delay in minutes, which the body repeats in
        // words.
        const char* command;
    } cases[] = {
        {"/shutdown", "System will be shut down in 1 minute", "shutdown -h +1"},
        {"/reboot", "System will be restarted in 1 minute", "shutdown -r +1"},
    };
    // Terminations expected so far, carried over both loops: 2 after the first, and still 2 after
    // the second, whose commands fail.
    int calls = 0;
    for (const auto& route : cases) {
        SCOPED_TRACE(route.path);
        const Answer answer = get(route.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, route.body);
        EXPECT_EQ(answer.contentType, "text/plain");
        const auto commands = _runner->commands();
        // back() on an empty vector is undefined, so the test stops here if the route ran nothing.
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().kind, RecordedCommand::Kind::system);
        EXPECT_EQ(commands.back().command, route.command);
        EXPECT_EQ(_app->terminateCalls(), ++calls);
    }
    // A command that fails leaves the service running, and says how it failed.
    for (const auto& route : cases) {
        SCOPED_TRACE(route.path);
        // A wait status as system() returns it on Linux: the exit code sits in the second byte, so
        // 1 << 8, which is 256, means an exit with 1. A bare 1 would mean death by signal 1. The
        // answer and the log must name the decoded 1, not 256.
        _runner->script(route.command, {{1 << 8, "", ""}, nullptr});
        const Answer answer = get(route.path);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body, "Shutdown command failed with status 1");
        EXPECT_EQ(answer.contentType, "text/plain");
        EXPECT_EQ(logged(spdlog::level::err, std::string("FrontendServer: \"") + route.command +
                                                 "\" failed with status 1; the service keeps running"),
                  1u);
    }
    EXPECT_EQ(_app->terminateCalls(), calls);
}

TEST_F(FrontendServerTest, AHandlerLeavingWithAnExceptionAnswers500WithItsText) {
    start();
    const struct {
        std::function<void()> fail;
        // Line ends are dropped from an exception's text without a replacement, so its two lines
        // run together. A thrown int carries no text and is reported as UNKNOWN.
        const char* what;
    } cases[] = {
        {[] { throw std::runtime_error("first line\nsecond line\r\n"); }, "first linesecond line"},
        {[] { throw 42; }, "UNKNOWN"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.what);
        // Throws from within the runner, so the exception leaves the route in the middle of its
        // command and the server has to turn it into an answer.
        _runner->onCommand([&](const RecordedCommand&) { failure.fail(); });
        const Answer answer = get("/shutdown");
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.exceptionWhat, failure.what);
        // What the route had written before it failed is no answer.
        EXPECT_EQ(answer.body, "");
    }
    // The exception left the route before it came to terminate the service, although the request
    // was for a shutdown.
    EXPECT_EQ(_app->terminateCalls(), 0);
}

TEST_F(FrontendServerTest, BodiesAboveSixtyFourKibibytesOrOfUnknownLengthAreRefusedUnread) {
    start();
    const std::string before = readText(KxTest::FrontendTest::settingsFile());
    // A copy, so the provider's own settings stay as they are until the route applies the changed
    // ones. The 9 is what the last check looks for.
    Settings changed = *_provider->getSettings();
    changed.trackerSettings.cameraId = 9;
    // A valid settings text padded with blanks past the limit.
    std::string large = Settings::toJsonString(changed, -1);
    // JSON allows blanks after the value, so the text stays valid at one byte above the limit and
    // its size alone can get it refused.
    large.resize(FrontendServer::maxBodySize + 1, ' ');

    EXPECT_EQ(post("/applysettings", large).status, 413);
    std::size_t sent = 0;
    // A content provider without a length makes the client send the body in chunks, with no
    // Content-Length. The server then cannot tell the size beforehand and answers 411 rather than
    // 413.
    const auto chunked = client().Post(
        "/applysettings",
        [&](std::size_t, httplib::DataSink& sink) {
            // With a limit of 64 KiB the text has 65,537 bytes: four full pieces and one of a
            // single byte. After that size is 0 and done() ends the body.
            const std::size_t size = std::min<std::size_t>(16 * 1024, large.size() - sent);
            if (size == 0) {
                sink.done();
                return true;
            }
            sent += size;
            // sent has already moved past this piece, so the piece begins at sent - size.
            return sink.write(large.data() + sent - size, size);
        },
        "application/json");
    EXPECT_EQ(answerOf(chunked).status, 411);
    EXPECT_EQ(post("/rename", R"({"name":"renamed"})" + std::string(FrontendServer::maxBodySize, ' ')).status, 413);
    // None of the three refused requests may have changed the settings, restarted the application
    // or run a command.
    EXPECT_EQ(readText(KxTest::FrontendTest::settingsFile()), before);
    EXPECT_TRUE(_app->restartCalls().empty());
    EXPECT_TRUE(_runner->commands().empty());

    // Exactly the limit is read and reaches the route.
    large.resize(FrontendServer::maxBodySize);
    EXPECT_EQ(post("/applysettings", large).status, 200);
    EXPECT_EQ(_provider->getSettings()->trackerSettings.cameraId, 9);
}

// A document's memory grows with its nesting; the box's own texts nest four deep.
TEST_F(FrontendServerTest, JsonBodiesNestedTooDeepOrTooLargeAreRefusedUnparsed) {
    start();
    const std::string before = readText(KxTest::FrontendTest::settingsFile());
    // With an empty close the text breaks off inside its innermost level.
    const auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += inner;
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    std::string flatArray = "[1";
    while (flatArray.size() <= FrontendServer::maxBodySize) flatArray += ",1";
    // 33 levels are one more than the bound. The 60000 open brackets stay below the size limit, so
    // they are refused for their depth, and with that message rather than as malformed JSON. The
    // last two shapes nest one level deep and are refused for size.
    const struct {
        const char* name;
        std::string body;
        int status;
    } shapes[] = {
        {"a deep array", nested(33, "[", "", "]"), 400},
        {"a deep object", nested(33, R"({"a":)", "1", "}"), 400},
        {"a deep array cut short", nested(60000, "[", "", ""), 400},
        {"a flat array past the limit", flatArray + "]", 413},
        {"a long string", R"({"name":")" + std::string(FrontendServer::maxBodySize, 'x') + R"("})", 413},
    };
    for (const char* route : {"/applysettings", "/rename", "/updateto", "/debug/record/filterthresholds/apply"}) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(route) + ": " + shape.name);
            const Answer answer = post(route, shape.body);
            EXPECT_EQ(answer.status, shape.status);
            if (shape.status == 400) {
                EXPECT_EQ(answer.body, "Request body nests deeper than 32 levels");
            }
        }
    }
    // As deep as the bound: parsed, and refused as settings.
    EXPECT_EQ(post("/applysettings", nested(32, "[", "", "]")).status, 304);
    EXPECT_EQ(readText(KxTest::FrontendTest::settingsFile()), before);
    EXPECT_TRUE(_app->restartCalls().empty());
    EXPECT_TRUE(_runner->commands().empty());
}

TEST_F(FrontendServerTest, EightPollersReadTheBoardWhileItIsWritten) {
    start();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            _status->setDataFrequencyStats(static_cast<float>(i), static_cast<float>(i), static_cast<float>(i));
            _status->setState(i % 2 == 0 ? AppState::Tracking3Dof : AppState::Tracking6Dof);
            Kestrovanix::FreeDProtocol::FreeD_D1 data{};
            data.x = static_cast<float>(i);
            _status->setTrackingData(data);
            Kestrovanix::TrackingStateStatistics statistics{};
            statistics.lastVelocityMagnitude = static_cast<float>(i);
            _status->setTrackingStatistics(statistics);
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> pollers;
    for (int p = 0; p < 8; ++p) {
        pollers.emplace_back([&] {
            // A client for each thread, so that the eight can have requests under way at the same
            // time.
            httplib::Client poller = client();
            for (int i = 0; i < 20; ++i) {
                for (const char* path : {"/status", "/trackingStatus", "/trackingStatistics"}) {
                    const auto result = poller.Get(path);
                    // A failed request, another status or a body that is not valid JSON is simply
                    // not counted, and the total at the end falls short.
                    if (result && result->status == 200 && nlohmann::json::accept(result->body)) ++answered;
                }
            }
        });
    }
    // The pollers are joined before the flag is set, so the writer keeps writing for as long as
    // they read. Joining the writer before setting done would wait forever.
    for (std::thread& poller : pollers) poller.join();
    done = true;
    writer.join();
    EXPECT_EQ(answered, 8 * 20 * 3);
}

TEST_F(FrontendServerTest, APortItCannotTakeIsLoggedWithTheSystemsReason) {
    // Another program listens there.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still 0, so the kernel picks a free one; getsockname below then
    // writes the chosen port back into address.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int taken = ntohs(address.sin_port);

    _server = std::make_unique<FrontendServer>(recordingLogger(_log), "127.0.0.1", taken, host());
    // The middle part is the system's text for EADDRINUSE, so the log must pass on the actual
    // reason.
    const std::string line = "FrontendServer::run: cannot listen on 127.0.0.1:" + std::to_string(taken) +
                             ": Address already in use; the box runs without its web frontend";
    // The line need not be there yet when the constructor returns, so it is waited for.
    EXPECT_TRUE(KxTest::eventually([&] { return logged(spdlog::level::err, line) == 1; })) << line;
    EXPECT_EQ(_server->boundPort(), 0);
    // Destroyed while the other socket still holds the port: a server that never came to listen
    // must also shut down cleanly.
    _server.reset();
    ::close(holder);
}

TEST_F(FrontendServerTest, DestructionReturnsWithConnectionsOpen) {
    start();
    // A keep-alive connection that answered once, and one that sent half a request.
    httplib::Client idle = client();
    idle.set_keep_alive(true);
    ASSERT_EQ(answerOf(idle.Get("/appversion")).status, 200);
    const int half = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(_server->boundPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(half, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The empty line that ends a request's head is missing, so the server is left waiting for the
    // rest.
    const std::string partial = "GET /status HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(half, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));

    // Returning at all is what is tested. Both clients still hold their connections open, and a
    // server that waited for them to finish would hang here.
    _server.reset();
    ::close(half);
}

}  // namespace
