#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}
namespace spdlog {
class logger;
}

// The box's web frontend: one HTTP server on its own thread "frontend", serving "./www" when that
// folder exists. Without the port (taken, or no privilege) the box runs without it.
class FrontendServer {
public:
    static constexpr const char* defaultAddress = "0.0.0.0";
    static constexpr int defaultPort = 80;

    explicit FrontendServer(std::shared_ptr<spdlog::logger> logger, std::string address = defaultAddress,
                            int port = defaultPort);
    // Stops the server, also one that has not begun listening yet, and joins its thread.
    ~FrontendServer();
    FrontendServer(const FrontendServer&) = delete;
    FrontendServer& operator=(const FrontendServer&) = delete;

    void run();
    // The port bound, once listening; 0 before and when binding failed.
    int boundPort() const;

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::thread _thread;
    std::shared_ptr<httplib::Server> _server;
    const std::string _address;
    const int _port;

    mutable std::mutex _stateMutex;  // guards the three members below
    std::condition_variable _stateChanged;
    bool _stopRequested = false;
    bool _finished = false;
    int _boundPort = 0;
};
