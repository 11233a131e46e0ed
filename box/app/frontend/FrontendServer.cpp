/*
 * Serves the box's web interface over HTTP: pages, status, settings, logs, recordings and software
 * installs. Construction starts a thread that registers the routes, binds and serves until it is
 * stopped. A request first passes admits, which refuses changes that a browser marks as coming
 * from another site or that came by an unfit host name; then its route's member function answers,
 * often by way of the Application singleton. An exception that leaves a handler becomes a 500 with
 * its text in a header. One mutex guards the bound port, another makes host renames take turns.
 */
#include "frontend/FrontendServer.h"

#include "Application.h"
#include "encoders/EncoderManager.h"
#include "frontend/BoundedHttpServer.h"
#include "frontend/HostsFile.h"
#include "frontend/LogFile.h"
#include "recorder/TrackingDataRecorder.h"
#include "settings/JsonDepth.h"
#include "settings/SettingsJson.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "system/CommandRunner.h"
#include "system/LogText.h"
#include "system/Utils.h"
#include "updater/Updater.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <spdlog/logger.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

using nlohmann::json;

namespace {

// GET routes that change the box; every POST does.
constexpr std::array<std::string_view, 5> kStateChangingGets = {"/reboot", "/shutdown", "/debug/record/start",
                                                                "/debug/record/stop", "/debug/record/download"};

// Paths are compared whole, so a new GET route that changes anything has to be added to the list
// above, or admits lets a page of any site call it. A POST route needs no entry.
bool changesState(const httplib::Request& request) {
    if (request.method == "POST") return true;
    // HEAD runs the GET route.
    return (request.method == "GET" || request.method == "HEAD") &&
           std::find(kStateChangingGets.begin(), kStateChangingGets.end(), request.path) != kStateChangingGets.end();
}

// A page's request, as a browser marks it; scripts and curl send neither header.
bool isMarkedByBrowser(const httplib::Request& request) {
    return request.has_header("Origin") || request.has_header("Sec-Fetch-Site");
}

// What a browser says of a request that a page of another site makes it send.
bool isCrossSite(const httplib::Request& request) {
    // Collects each value of a header that came more than once, where get_header_value would give
    // just one; a single foreign value among them is enough to refuse.
    const auto values = [&](const char* name) {
        const auto [first, last] = request.headers.equal_range(name);
        std::vector<std::string> found;
        for (auto header = first; header != last; ++header) found.push_back(header->second);
        return found;
    };
    for (const std::string& site : values("Sec-Fetch-Site")) {
        // "same-site" is refused too, since another host of the same domain is still another
        // origin. "none" marks what the user began, such as an address typed in.
        if (site != "same-origin" && site != "none") return true;
    }
    const std::string ownOrigin = "http://" + request.get_header_value("Host");
    for (const std::string& origin : values("Origin")) {
        if (!request.has_header("Host") || !Utils::equalsIgnoringCase(origin, ownOrigin)) return true;
    }
    return false;
}

// Whether a browser that reaches the box by this Host (with its port) came by a name that no web
// page can make it resolve to the box: an address, a name without a dot (the box's host name,
// localhost, a short studio name) or an mDNS name ending in ".local". A dotted name's address is
// its owner's to give, a DNS rebinding attacker's too.
bool isBoxName(std::string_view host) {
    std::string name;
    std::transform(host.begin(), host.end(), std::back_inserter(name),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const bool bracketed = name.starts_with('[');
    // Where the name ends and a port may begin: 5 in "[::1]:8080", 3 in "box:8080". Without a
    // closing bracket npos + 1 wraps round to 0, which the next line refuses; a plain name without
    // a port gives npos and skips the port's part.
    const std::size_t nameEnd = bracketed ? name.find(']') + 1 : name.find(':');
    if (bracketed && nameEnd == 0) return false;
    if (nameEnd < name.size()) {
        // After the name only a colon and a decimal port may follow, so "[::1]x" is refused.
        if (name[nameEnd] != ':' || !Utils::isDecimal(std::string_view(name).substr(nameEnd + 1))) return false;
        name.erase(nameEnd);
    }
    std::array<unsigned char, sizeof(in6_addr)> address;
    // Drops the two brackets, so "[::1]" is tested as "::1". A bracketed host is an IPv6 address
    // or nothing; it never gets to the name rules below.
    if (bracketed) return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), address.data()) == 1;
    // One final dot only marks a name as fully qualified: "box.local." is judged as "box.local".
    // Just one goes, so "box.." keeps a dot and is refused.
    if (name.ends_with('.')) name.pop_back();
    const auto nameCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    // The empty name, as from a request without a Host, has to be refused here: it has no dot, so
    // the next test would take it for a short name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), nameCharacter)) return false;
    return ::inet_pton(AF_INET, name.c_str(), address.data()) == 1 || name.find('.') == std::string::npos ||
           name.ends_with(".local");
}

// The refusal of a name outside the rule says what the box refuses by it (a browser marks a GET
// over plain HTTP only at times, so a power or recording request may pass) and which names it takes;
// the one given comes from the request, so it is cut and escaped as in the log.
std::string refusedNameText(std::string_view host) {
    constexpr const char* refused =
        "By this name the box refuses changes from a browser: settings, renaming and software installs, and the "
        "power and recording requests when the browser marks them. It takes them by an IP address";
    // Reading the host name can throw. The refusal still has to be answered then, so the text
    // falls back to one that does not spell out the box's names.
    try {
        return fmt::format("{}, its host name or {}.local; it was opened as {}", refused, Utils::hostName(),
                           Utils::loggable(host));
    } catch (const std::system_error&) {
        return fmt::format("{} or its host name; it was opened as {}", refused, Utils::loggable(host));
    }
}

// The text of the exception, as one header line.
std::string exceptionWhat(const std::exception_ptr& error) {
    // An exception_ptr shows its exception only when it is rethrown and caught by type. What is
    // not a std::exception has no text and is given as UNKNOWN.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        std::string what = exception.what();
        return Utils::trimAll(what);
    } catch (...) {
        return "UNKNOWN";
    }
}

void answerException(const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    response.status = 500;
    // What the route had written before it failed is not its answer.
    response.body.clear();
    response.headers.erase("Content-Type");
    response.set_header("EXCEPTION_WHAT", exceptionWhat(error));
}

// The package manager's last words say why it failed: the end of its output, from a line's start
// within the last bytes when one begins there.
std::string lastLines(const std::string& output, std::size_t bytes) {
    // Output that fits is given whole. Past this line start is at least 1, so the look at the byte
    // before it stays inside the text.
    if (output.size() <= bytes) return output;
    std::size_t start = output.size() - bytes;
    // After a line feed start is already at a line's beginning, and nothing more is dropped.
    // Otherwise the cut line goes: of "abc\ndefgh\nij\n" with 5 bytes, start is 8, inside "defgh";
    // the feed at 9 moves it to 10, which leaves "ij\n".
    if (output[start - 1] != '\n') {
        const std::size_t lineFeed = output.find('\n', start);
        // When the only feed found is the last byte of all, skipping past it would leave nothing,
        // so the cut line is shown instead.
        if (lineFeed != std::string::npos && lineFeed + 1 < output.size()) start = lineFeed + 1;
    }
    return output.substr(start);
}

bool isTracking(AppState state) {
    return state == AppState::Tracking3Dof || state == AppState::Tracking6Dof;
}

// A missing value becomes null, so that a page can tell it from a true 0.
json optionalValue(const std::optional<int>& value) {
    return value ? json(*value) : json(nullptr);
}

float thresholdMember(const json& body, const char* name) {
    constexpr float unset = 0.01f;
    // A body that is not an object, or lacks the member, gives 0.01 and not the value now in the
    // settings: a body with only one threshold sets the other to 0.01. A member that is there but
    // null is not a number and throws.
    if (!body.is_object() || !body.contains(name)) return unset;
    const json& member = body.at(name);
    // The library would also read true and false as numbers.
    if (!member.is_number()) throw std::invalid_argument(std::string("Member '") + name + "' is not a number");
    return member.get<float>();
}

}  // namespace

// The thread starts in the body, once the members that run() uses are constructed. Binding happens
// on that thread, so a port that cannot be had does not throw here: it is logged, and boundPort()
// stays 0.
FrontendServer::FrontendServer(std::shared_ptr<spdlog::logger> logger, std::string address, int port, Host host)
    : _logger(std::move(logger)),
      _server(std::make_shared<BoundedHttpServer>(BoundedHttpServer::Limits{.bodyBytes = maxBodySize})),
      _address(std::move(address)),
      _port(port),
      _host(std::move(host)) {
    _logger->trace("FrontendServer::FrontendServer");
    _thread = std::thread([this] { run(); });
    pthread_setname_np(_thread.native_handle(), "frontend");
}

// The thread uses this object's members, so it has to be joined before they go; destroying a
// thread that is still joinable would also end the process.
FrontendServer::~FrontendServer() {
    _logger->trace("FrontendServer::~FrontendServer");
    stop();
    _logger->trace("FrontendServer::~FrontendServer: complete");
}

// May be called again, as by the destructor after an owner's own call: once joined, the thread is
// no longer joinable. The frontend thread itself must not call it, for a thread cannot join
// itself.
void FrontendServer::stop() {
    beginStop();
    if (_thread.joinable()) _thread.join();
}

// Asks the server to stop without joining the thread, which is left to stop().
void FrontendServer::beginStop() {
    _server->stop();
}

void FrontendServer::run() {
    _logger->trace("FrontendServer::run: start frontend server thread");
    std::error_code error;
    // The overload with an error code does not throw. A folder that is missing or cannot be looked
    // at means that no pages are mounted, while the routes below still work.
    if (std::filesystem::is_directory(_host.staticFolder, error)) _server->mount("/", _host.staticFolder);
    _server->onException(answerException);
    // Unhandled lets the routing go on to the page or route; Handled ends the request with the
    // answer that admits has already filled in.
    _server->beforeRouting([this](const httplib::Request& request, httplib::Response& response) {
        return admits(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                         : httplib::Server::HandlerResponse::Handled;
    });

    get("/shutdown", &FrontendServer::shutdown);
    get("/reboot", &FrontendServer::reboot);
    // Body::Json makes post() test the nesting before the handler parses the body.
    post("/rename", &FrontendServer::rename, Body::Json);
    get("/status", &FrontendServer::status);
    get("/trackingStatus", &FrontendServer::trackingStatus);
    get("/trackingStatistics", &FrontendServer::trackingStatistics);
    get("/logcontent", &FrontendServer::logContent);
    get("/appversion", &FrontendServer::appVersion);
    get("/logdownload", &FrontendServer::logDownload, Hold::Streaming);
    get("/networkInfo", &FrontendServer::networkInfo);
    get("/getsettings", &FrontendServer::getSettings);
    post("/applysettings", &FrontendServer::applySettings, Body::Json);
    get("/getsoftwareversions", &FrontendServer::getSoftwareVersions, Hold::Long);
    // The colon is an ordinary character: only this very path matches.
    post("/install/version/:ver/", &FrontendServer::installVersion, Body::Form);
    post("/updateto", &FrontendServer::updateTo, Body::Json);
    get("/debug/record/state", &FrontendServer::recordState);
    get("/debug/record/start", &FrontendServer::recordStart);
    get("/debug/record/stop", &FrontendServer::recordStop);
    get("/debug/record/download", &FrontendServer::recordDownload, Hold::Streaming);
    get("/debug/record/filterthresholds", &FrontendServer::filterThresholds);
    post("/debug/record/filterthresholds/apply", &FrontendServer::applyFilterThresholds, Body::Json);
    get("/getencoderslist", &FrontendServer::encodersList);
    get("/encoderValues", &FrontendServer::encoderValues);

    // Cleared so that a value left by some earlier call is not reported as the reason; still 0
    // after a failure, it gives "unknown reason".
    errno = 0;
    const int port = _server->bindAndListen(_address, _port);
    if (port <= 0) {
        // The failing call's errno; nothing after it sets one.
        const std::string reason = errno != 0 ? std::generic_category().message(errno) : "unknown reason";
        _logger->error("FrontendServer::run: cannot listen on {}:{}: {}; the box runs without its web frontend",
                       _address, _port, reason);
        return;
    }
    {
        // The port is published before serving starts, so whoever reads a port other than 0 can
        // already connect. The block releases the mutex before serve(), which runs until the
        // server stops; held that long, it would block boundPort().
        const std::lock_guard lock(_stateMutex);
        _boundPort = port;
    }
    // An exception that left this thread's function would end the whole process; caught here, it
    // costs only the web frontend.
    try {
        _server->serve();
    } catch (const std::exception& exception) {
        _logger->error("FrontendServer::run: the web frontend stopped: {}; the box runs without it", exception.what());
    }
    const std::lock_guard lock(_stateMutex);
    // Both ways out of serve() come here, a stop and an exception, so the port does not stay
    // published after serving has ended.
    _boundPort = 0;
}

// Takes the mutex because the frontend thread writes the port. 0 stands for not bound yet, failed
// to bind and no longer serving alike.
int FrontendServer::boundPort() const {
    const std::lock_guard lock(_stateMutex);
    return _boundPort;
}

// Wraps a member function for the server, which calls plain functions. The wrapper keeps a bare
// this, so handlers may run only while this object lives; its destructor stops the server first.
void FrontendServer::get(const char* path, Handler handler, Hold hold) {
    _server->get(
        path,
        [this, handler](const httplib::Request& request, httplib::Response& response) {
            (this->*handler)(request, response);
        },
        hold);
}

void FrontendServer::post(const char* path, Handler handler, Body body) {
    _server->post(path, [this, handler, body](const httplib::Request& request, httplib::Response& response) {
        // Tested once here for the routes registered with Body::Json, so their handlers need not
        // measure the depth before they parse. A form's body is passed on without the test.
        if (body == Body::Json && jsonNestsTooDeep(request.body)) {
            response.status = 400;
            response.set_content(fmt::format("Request body nests deeper than {} levels", maxJsonDepth), "text/plain");
            return;
        }
        (this->*handler)(request, response);
    });
}

// True lets the request go on to its route; on false the response already holds the refusal. The
// path is tested for every request, the browser's marks only for one that changes something.
bool FrontendServer::admits(const httplib::Request& request, httplib::Response& response) {
    // Decoded, a NUL would cut the path short of what was asked for.
    if (request.path.find('\0') != std::string::npos) {
        response.status = 400;
        response.set_content("Invalid request path", "text/plain");
        return false;
    }
    // What changes nothing passes with any Host. So does a change without either browser header,
    // which keeps scripts and curl working by whatever name they use.
    if (!changesState(request) || !isMarkedByBrowser(request)) return true;
    const std::string host = request.get_header_value("Host");
    // Tested before the name, so a request that fails both is answered and logged as cross-site.
    if (isCrossSite(request)) {
        _logger->warn("FrontendServer: refused a cross-site {} {} from origin {}, site {}, host {}", request.method,
                      Utils::loggable(request.path), Utils::loggable(request.get_header_value("Origin")),
                      Utils::loggable(request.get_header_value("Sec-Fetch-Site")), Utils::loggable(host));
        response.status = 403;
        response.set_content("Cross-site request refused", "text/plain");
        return false;
    }
    // Being of the same origin is not enough. A page opened by a dotted name that leads to the box
    // sends an Origin equal to its Host and passes the test above, so the name itself is judged
    // too.
    if (!isBoxName(host)) {
        _logger->warn("FrontendServer: refused a {} {} by the host name {}, which a web page could point at the box",
                      request.method, Utils::loggable(request.path), Utils::loggable(host));
        response.status = 403;
        response.set_content(refusedNameText(host), "text/plain");
        return false;
    }
    return true;
}

std::string FrontendServer::getLogContent(unsigned long lines, const std::filesystem::path& logFile) {
    LogFile file(logFile);
    // A file that cannot be read gives the text of its failure as the content.
    if (!file.failure().empty()) return file.failure();
    std::string content;
    // 0 lines means the whole file. Otherwise one line more than asked for is looked up, 21 for
    // the route's 20, and the loop below appends from there to the end.
    std::uint64_t offset = lines == 0 ? 0 : file.startOfLastLines(lines + 1);
    while (offset < file.size()) offset = file.appendParagraphs(offset, content);
    return content;
}

// The runner given with the host settings comes first, else the current one, looked up anew at
// each call. The shared pointer keeps it alive while its command runs.
std::shared_ptr<CommandRunner> FrontendServer::commandRunner() const {
    return _host.commandRunner ? _host.commandRunner : CommandRunner::current();
}

// The answer for success is set first and replaced when the command fails. Both commands carry a
// delay of one minute, so the box is still up while the request is answered and the service ends.
void FrontendServer::powerOff(const char* command, const char* answer, httplib::Response& response) {
    response.set_content(answer, "text/plain");
    const int status = Utils::exitStatusOf(commandRunner()->system(command));
    if (status != 0) {
        _logger->error("FrontendServer: \"{}\" failed with status {}; the service keeps running", command, status);
        response.status = 500;
        response.set_content(fmt::format("Shutdown command failed with status {}", status), "text/plain");
        return;
    }
    // Reached only when the command ended with status 0. Ending the service after a failed command
    // would leave the box up without it.
    Application::getInstance().terminate();
}

void FrontendServer::shutdown(const httplib::Request&, httplib::Response& response) {
    powerOff("shutdown -h +1", "System will be shut down in 1 minute", response);
}

void FrontendServer::reboot(const httplib::Request&, httplib::Response& response) {
    powerOff("shutdown -r +1", "System will be restarted in 1 minute", response);
}

void FrontendServer::rename(const httplib::Request& request, httplib::Response& response) {
    try {
        const json body = json::parse(request.body);
        // contains and at need an object, so the kind of the body is tested first; a name that is
        // a number or null is refused like a missing one.
        if (!body.is_object() || !body.contains("name") || !body.at("name").is_string()) {
            response.status = 400;
            response.set_content("Field 'name' is missing or not a string", "text/plain");
            return;
        }
        const std::string newName = body.at("name").get<std::string>();
        _logger->info("FrontendServer: rename host request, new name: {}", Utils::loggable(newName));
        // Tested before the name gets into the hosts file or the command, and before it is logged
        // as it stands, without loggable, further down.
        if (!Utils::isValidHostName(newName)) {
            response.status = 400;
            response.set_content("Invalid hostname", "text/plain");
            return;
        }
        // Without the old name its entry in the hosts file cannot be found, so a failed read ends
        // in the 500 below before anything is changed.
        std::optional<std::string> oldName;
        try {
            oldName = Utils::hostName();
        } catch (const std::system_error& error) {
            _logger->error("FrontendServer: reading the host name: {}", error.what());
        }
        if (!oldName || !renameHost(*oldName, newName)) {
            _logger->error("FrontendServer: failed to rename host to {}", newName);
            response.status = 500;
            response.set_content("Failed to rename host", "text/plain");
            return;
        }
        _logger->info("FrontendServer: host renamed to {}", newName);
    } catch (const std::exception&) {
        response.status = 400;
        response.set_content("Invalid request body", "text/plain");
    }
}

// Changes the hosts file first and the host's own name second, keeping the file's former text so
// that the first step can be undone when the second fails. True only when both were done.
bool FrontendServer::renameHost(const std::string& oldName, const std::string& newName) {
    // Held through both steps and the undoing: a rename in between would otherwise have its hosts
    // file overwritten by this one's restored text.
    const std::lock_guard lock(_renameMutex);
    std::string original;
    try {
        original = Utils::readWholeFile(_host.hostsFile);
        // A failure up to here returns before hostnamectl runs, so the host still has its old
        // name.
        Utils::replaceFileKeepingMode(_host.hostsFile, Utils::renameInHostsText(original, oldName, newName));
    } catch (const std::exception& error) {
        _logger->error("FrontendServer::renameHost: {}", error.what());
        return false;
    }
    // The hosts file goes back to the old name when the host keeps it.
    const auto restoreHosts = [&] {
        // Caught and logged here, as this runs while another failure is being handled, and that
        // one is what the caller has to learn of.
        try {
            Utils::replaceFileKeepingMode(_host.hostsFile, original);
        } catch (const std::exception& error) {
            _logger->error("FrontendServer::renameHost: restoring the hosts file: {}", error.what());
        }
    };
    ProgramResult result;
    try {
        // With standard error merged in, what hostnamectl says of a failure is in the output that
        // is logged below.
        result = commandRunner()->run({.program = "hostnamectl",
                                       .arguments = {"set-hostname", newName},
                                       .environment = {},
                                       .mergeStandardError = true});
    } catch (const std::exception& error) {
        _logger->error("FrontendServer::renameHost: hostnamectl: {}", error.what());
        restoreHosts();
        throw;
    }
    if (result.exitStatus == 0) return true;
    _logger->error("FrontendServer::renameHost: hostnamectl ended with status {}: {}", result.exitStatus,
                   result.output);
    restoreHosts();
    return false;
}

void FrontendServer::status(const httplib::Request&, httplib::Response& response) {
    response.set_content(AppStatistics::toJson(Application::getInstance().getAppStatus().getStatistics()).dump(),
                         "application/json");
}

void FrontendServer::trackingStatus(const httplib::Request&, httplib::Response& response) {
    response.set_content(Application::getInstance().getAppStatus().getTrackingDataJson(), "application/json");
}

void FrontendServer::trackingStatistics(const httplib::Request&, httplib::Response& response) {
    response.set_content(Application::getInstance().getAppStatus().getTrackingStatisticsJson(), "application/json");
}

// Only the end of the log, for showing on a page; the route for the download gives all of it.
void FrontendServer::logContent(const httplib::Request&, httplib::Response& response) {
    response.set_content(getLogContent(20, _host.logFile), "text/plain");
}

void FrontendServer::appVersion(const httplib::Request&, httplib::Response& response) {
    // Put together by hand without escaping, so the version must hold no quote or backslash.
    response.set_content(std::string(R"({"version": ")") + applicationVersion + R"(" })", "application/json");
}

void FrontendServer::logDownload(const httplib::Request&, httplib::Response& response) {
    // Shared because the provider below runs after this handler has returned, and because the
    // library keeps it in a std::function, which needs a copyable callable.
    auto file = std::make_shared<LogFile>(_host.logFile);
    if (!file->failure().empty()) {
        response.set_content(file->failure(), "application/octet-stream");
        return;
    }
    // Streamed a block at a time, up to the size the file had when the request came.
    response.set_chunked_content_provider(
        "application/octet-stream",
        [file, offset = std::uint64_t{0}, ended = false](std::size_t, httplib::DataSink& sink) mutable {
            // The end is told one round after the last block. With an empty file the first round
            // writes nothing and sets ended, and the second calls done(). Offset and ended live in
            // the lambda from one round to the next, hence mutable.
            if (ended) {
                sink.done();
                return true;
            }
            std::string paragraphs;
            offset = file->appendParagraphs(offset, paragraphs);
            ended = offset >= file->size();
            // An empty block is not written: in chunked transfer a chunk of no bytes marks the end
            // of the body. A failed write returns false, which breaks the download off.
            return paragraphs.empty() || sink.write(paragraphs.data(), paragraphs.size());
        });
}

void FrontendServer::networkInfo(const httplib::Request&, httplib::Response& response) {
    // Stays the text "NULL", not a JSON null, when the host name cannot be read; the address is
    // answered all the same.
    std::string host = "NULL";
    try {
        host = Utils::hostName() + ".local";
    } catch (const std::system_error& error) {
        _logger->warn("FrontendServer::networkInfo: reading the host name: {}", error.what());
    }
    const json info = {{"host", host}, {"ip", Utils::boxIpv4Address(_host.listInterfaces())}};
    response.set_content(info.dump(), "application/json");
}

void FrontendServer::getSettings(const httplib::Request&, httplib::Response& response) {
    const std::optional<Settings> settings = Application::getInstance().getSettingsProvider().getSettings();
    // 204 tells the page that there are no settings, with no body to parse.
    if (!settings) {
        response.status = 204;
        return;
    }
    response.set_content(Settings::toJsonString(*settings, 0), "application/json");
}

void FrontendServer::applySettings(const httplib::Request& request, httplib::Response& response) {
    _logger->trace("Apply settings: {}", Utils::loggable(request.body));
    // The body goes to the provider as it came, and only the status tells the outcome: 304 when
    // the provider returns false.
    response.status = Application::getInstance().getSettingsProvider().updateSettingsFile(request.body) ? 200 : 304;
}

void FrontendServer::getSoftwareVersions(const httplib::Request&, httplib::Response& response) {
    const std::shared_ptr<Updater> updater = Application::getInstance().getUpdater();
    const Updater::Offer offer = updater->getAvailableVersions();
    // Stays empty when the read fails or an installation runs.
    std::string installed;
    updater->getCurrentInstalledVersion(installed);
    // Begins as an empty array, so that the page finds a list even when no version is offered.
    json body = {{"versions", json::array()}};
    for (const std::string& version : offer.versions) {
        _logger->trace("Found software version: {}", version);
        body["versions"].push_back(version);
    }
    body["installed"] = installed;
    _logger->trace("Installed version: {}", installed);
    // The member is there only when the refresh failed; whatever versions the offer holds are sent
    // along with it.
    if (offer.refreshError) {
        body["refreshError"] = *offer.refreshError;
    }
    // The reason is the package manager's text: a byte that is not UTF-8 must not cost the answer.
    response.set_content(body.dump(0, ' ', false, json::error_handler_t::replace), "application/json");
}

void FrontendServer::installVersion(const httplib::Request& request, httplib::Response& response) {
    // The version comes from the request's parameters, not from the path. A missing one is an
    // empty string, left for the updater to judge.
    install(request.get_param_value("ver"), response);
}

void FrontendServer::updateTo(const httplib::Request& request, httplib::Response& response) {
    _logger->warn("request body: {}", Utils::loggable(request.body));
    // A parse error is not caught here: it leaves the handler and is answered with a 500 and its
    // text in the header.
    const json body = json::parse(request.body);
    // A null body goes on: find gives end() on it, so it gets the same 400 as an object without a
    // version. An array, a string or a number throws and ends as a 500.
    if (!body.is_object() && !body.is_null()) {
        throw std::invalid_argument("Request body is neither a JSON object nor null");
    }
    const auto version = body.find("version");
    if (version == body.end() || !version->is_string()) {
        _logger->warn("FrontendServer::run: POST request updateto: not string");
        response.status = 400;
        response.set_content("Version is not defined", "text/plain");
        return;
    }
    install(version->get<std::string>(), response);
}

void FrontendServer::install(const std::string& version, httplib::Response& response) {
    using Result = Updater::InstallOutcome::Result;
    const std::shared_ptr<Updater> updater = Application::getInstance().getUpdater();
    // Answers at once when an installation runs, without trying to start one. It does not reserve
    // anything, so install() can still come back as Busy.
    if (updater->isInstallInProgress()) {
        response.status = 423;
        response.set_content("Installation already in progress", "text/plain");
        return;
    }
    // Holds this worker until the package is installed.
    const Updater::InstallOutcome outcome = updater->install(version);
    switch (outcome.result) {
        case Result::Installed:
            // Success leaves the response as it came, without a body.
            return;
        case Result::Failed:
            response.status = 500;
            // The output can be long, so only its end is sent, at most installOutputShown bytes.
            response.set_content(lastLines(outcome.output, installOutputShown), "text/plain");
            return;
        case Result::Refused:
            response.status = 400;
            response.set_content("Version is not valid", "text/plain");
            return;
        case Result::Busy:
            // Another request started its installation between the test above and this one's.
            response.status = 423;
            response.set_content("Installation already in progress", "text/plain");
            return;
    }
}

void FrontendServer::recordState(const httplib::Request&, httplib::Response& response) {
    response.set_content(json(Application::getInstance().getTrackingRecorder().getState()).dump(0), "application/json");
}

void FrontendServer::recordStart(const httplib::Request&, httplib::Response& response) {
    Application& application = Application::getInstance();
    Kestrovanix::TrackingDataRecorder& recorder = application.getTrackingRecorder();
    // Asked before the start, since afterwards a recording that this request began looks the same
    // as one already running.
    const bool wasRecording = recorder.isRecording();
    recorder.startRecording();
    // 200 only when this request began the recording while the box was tracking. A second start
    // gets 500 though the recording goes on, and so does a start without tracking, though the
    // recorder was called.
    response.status = !wasRecording && isTracking(application.getAppStatus().getState()) ? 200 : 500;
}

void FrontendServer::recordStop(const httplib::Request&, httplib::Response& response) {
    Application& application = Application::getInstance();
    Kestrovanix::TrackingDataRecorder& recorder = application.getTrackingRecorder();
    // Asked before the stop, which would otherwise hide whether there was anything to stop.
    const bool wasRecording = recorder.isRecording();
    recorder.stopRecording();
    // The recorder is told to stop in any case; 200 says that a recording was running and the box
    // is tracking.
    response.status = wasRecording && isTracking(application.getAppStatus().getState()) ? 200 : 500;
}

void FrontendServer::recordDownload(const httplib::Request&, httplib::Response& response) {
    // Stopped and taken in one step: a start between the two would leave this one's recording
    // running and serve the new one. Streamed from the stopped recording that concurrent downloads
    // share: each holds a piece of the text, not a copy of the samples or the whole text.
    std::shared_ptr<const Kestrovanix::TrackingRecording> recording =
        Application::getInstance().getTrackingRecorder().stopAndTakeRecording();
    response.set_chunked_content_provider(
        "application/octet-stream", [recording](std::size_t, httplib::DataSink& sink) {
            // dump() turns the version into a quoted and escaped JSON string, ready to stand as a
            // value in the text.
            const std::vector<std::pair<std::string, std::string>> version = {
                {"appVersion", json(applicationVersion).dump()}};
            // One call of the provider writes the whole dump, piece by piece, and each piece's
            // write tells whether to go on. done() is called only after a full dump, so one that
            // was cut short does not end like a complete file.
            const bool written = Kestrovanix::writeDumpJson(
                *recording, version, [&](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
            if (written) sink.done();
            return written;
        });
}

void FrontendServer::filterThresholds(const httplib::Request&, httplib::Response& response) {
    const auto suggestion = Application::getInstance().getTrackingRecorder().getFilterThresholdSuggestion();
    // Without a suggestion the answer is a 500 with no body.
    if (!suggestion) {
        response.status = 500;
        return;
    }
    const json answer = {{"localAngularVelocity", suggestion->localAngularVelocity},
                         {"velocity", suggestion->velocity}};
    response.set_content(answer.dump(), "application/json");
}

void FrontendServer::applyFilterThresholds(const httplib::Request& request, httplib::Response& response) {
    _logger->trace("GET:/debug/record/filterthresholds/apply : request body: {}", Utils::loggable(request.body));
    const json body = json::parse(request.body);
    // Both members are read before the settings are touched, so a wrong one throws with nothing
    // changed.
    const float localAngularVelocity = thresholdMember(body, "localAngularVelocity");
    const float velocity = thresholdMember(body, "velocity");
    SettingsProvider& provider = Application::getInstance().getSettingsProvider();
    std::optional<Settings> settings = provider.getSettings();
    // With no settings there is nothing to put the thresholds into; the exception is answered as a
    // 500.
    if (!settings) throw std::runtime_error("No settings to change");
    // Refers into the local copy. Nothing takes effect until the provider is given the whole
    // settings as JSON, in which only these two values differ from what it returned.
    auto& thresholds = settings->trackerSettings.filterSettings.movementThresholds;
    thresholds.localAngularVelocity = localAngularVelocity;
    thresholds.velocity = velocity;
    response.status = provider.updateSettingsFile(json(*settings).dump()) ? 200 : 500;
}

void FrontendServer::encodersList(const httplib::Request&, httplib::Response& response) {
    json encoders = json::array();
    // There may be no encoder manager; the list is then empty and the request still succeeds.
    if (const auto manager = Application::getInstance().getEncoderManager()) {
        for (const std::string& identifier : manager->getEncodersIdentifiers()) {
            _logger->trace("Get encoders list: {}", identifier);
            encoders.push_back(identifier);
        }
    }
    response.set_content(json{{"encoders", encoders}}.dump(0), "application/json");
}

void FrontendServer::encoderValues(const httplib::Request&, httplib::Response& response) {
    // Values that are not filled in stay empty and are sent as null, all three when there is no
    // encoder manager. The three members are thus in the answer every time.
    std::optional<int> focus, zoom, iris;
    if (const auto manager = Application::getInstance().getEncoderManager()) {
        manager->getEncodersStates(focus, zoom, iris);
    }
    const json values = {{"focus", optionalValue(focus)}, {"iris", optionalValue(iris)}, {"zoom", optionalValue(zoom)}};
    response.set_content(values.dump(), "application/json");
}
