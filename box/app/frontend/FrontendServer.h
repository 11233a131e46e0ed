#pragma once

#include "frontend/RouteHold.h"
#include "system/InterfaceAddresses.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
class BoundedHttpServer;
namespace spdlog {
class logger;
}
class CommandRunner;

// What the web frontend's routes reach on the host; the defaults are the box's own.
struct FrontendHost {
    std::filesystem::path staticFolder = "./www";
    std::filesystem::path logFile = "/var/log/kestrovanix.log";
    std::filesystem::path hostsFile = "/etc/hosts";
    // Null: the process's current runner at each command.
    std::shared_ptr<CommandRunner> commandRunner;
    std::function<std::vector<Utils::InterfaceAddress>()> listInterfaces = Utils::listInterfaceAddresses;
};

// The box's web frontend: one HTTP server on its own thread "frontend" that serves the web client
// from a static folder and answers the JSON API. Without the port (taken, or no privilege) the box
// runs without it, and says so in the log with the system's reason.
class FrontendServer {
public:
    static constexpr const char* defaultAddress = "0.0.0.0";
    static constexpr int defaultPort = 80;
    static constexpr const char* applicationVersion = "1.0.0-rc.4";
    // Larger request bodies are answered 413 unread; the largest the box takes, its settings, has
    // about 1.4 KB.
    static constexpr std::size_t maxBodySize = 64 * 1024;
    // The end of a failed installation's output that its answer carries.
    static constexpr std::size_t installOutputShown = 4096;

    using Host = FrontendHost;

    explicit FrontendServer(std::shared_ptr<spdlog::logger> logger, std::string address = defaultAddress,
                            int port = defaultPort, Host host = {});
    // Stops the server, also one that has not begun listening yet, and joins its thread.
    ~FrontendServer();
    // Stops serving and waits for the server's threads; the destructor does it too. The HTTP
    // library's own statics go at exit, so the service stops serving before it returns.
    void stop();
    // Stops taking requests and starts the grace of those in hand, without waiting; from any thread.
    void beginStop();
    FrontendServer(const FrontendServer&) = delete;
    FrontendServer& operator=(const FrontendServer&) = delete;

    void run();
    // The port bound, once listening; 0 before and when binding failed.
    int boundPort() const;

    // The tail of the log file as one "<p>line</p>" per line, unescaped: the last lines + 1 lines,
    // or all when there are fewer; 0 lines: the whole file.
    static std::string getLogContent(unsigned long lines,
                                     const std::filesystem::path& logFile = FrontendHost{}.logFile);

private:
    using Handler = void (FrontendServer::*)(const httplib::Request&, httplib::Response&);
    using Hold = RouteHold;
    // What a POST route reads from its body: JSON, refused unparsed when it nests too deep, or
    // form parameters.
    enum class Body { Json, Form };

    void get(const char* path, Handler handler, Hold hold = Hold::Briefly);
    // The body is read whole, up to maxBodySize, before the handler runs.
    void post(const char* path, Handler handler, Body body);

    // System and status routes.
    void shutdown(const httplib::Request& request, httplib::Response& response);
    void reboot(const httplib::Request& request, httplib::Response& response);
    void rename(const httplib::Request& request, httplib::Response& response);
    void status(const httplib::Request& request, httplib::Response& response);
    void trackingStatus(const httplib::Request& request, httplib::Response& response);
    void trackingStatistics(const httplib::Request& request, httplib::Response& response);
    void logContent(const httplib::Request& request, httplib::Response& response);
    void appVersion(const httplib::Request& request, httplib::Response& response);
    void logDownload(const httplib::Request& request, httplib::Response& response);
    void networkInfo(const httplib::Request& request, httplib::Response& response);
    // Settings, recording and encoder routes.
    void getSettings(const httplib::Request& request, httplib::Response& response);
    void applySettings(const httplib::Request& request, httplib::Response& response);
    void recordState(const httplib::Request& request, httplib::Response& response);
    void recordStart(const httplib::Request& request, httplib::Response& response);
    void recordStop(const httplib::Request& request, httplib::Response& response);
    void recordDownload(const httplib::Request& request, httplib::Response& response);
    void filterThresholds(const httplib::Request& request, httplib::Response& response);
    void applyFilterThresholds(const httplib::Request& request, httplib::Response& response);
    void encodersList(const httplib::Request& request, httplib::Response& response);
    void encoderValues(const httplib::Request& request, httplib::Response& response);
    // Software update routes.
    void getSoftwareVersions(const httplib::Request& request, httplib::Response& response);
    void installVersion(const httplib::Request& request, httplib::Response& response);
    void updateTo(const httplib::Request& request, httplib::Response& response);

    // 423 while an installation runs; otherwise installs on this thread and answers 200, 400 for a
    // text that is not a version, or 500 with the end of the package command's output when it failed.
    void install(const std::string& version, httplib::Response& response);
    // Terminates the service only when the command succeeded; else 500, and the service runs on.
    void powerOff(const char* command, const char* answer, httplib::Response& response);
    // 400 for a path with a NUL; 403 for a request that would change state which a browser sends
    // for a page of another site, or by a name that a page could make it resolve to the box; true
    // when the route may run.
    bool admits(const httplib::Request& request, httplib::Response& response);
    // Edits the hosts file, then sets the host name; false, logged, when either fails, with the hosts
    // file as it was. Throws std::system_error when hostnamectl cannot be started.
    bool renameHost(const std::string& oldName, const std::string& newName);
    std::shared_ptr<CommandRunner> commandRunner() const;

    std::shared_ptr<spdlog::logger> _logger;
    std::thread _thread;
    std::shared_ptr<BoundedHttpServer> _server;
    const std::string _address;
    const int _port;
    const Host _host;

    std::mutex _renameMutex;  // one rename at a time: the hosts file is rewritten through a fixed temporary name

    mutable std::mutex _stateMutex;  // guards the member below
    int _boundPort = 0;
};
