#include "frontend/FrontendServer.h"

#include <httplib.h>
#include <pthread.h>
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace {
constexpr const char* staticFolder = "./www";
// How often the destructor repeats its stop while the thread is between binding and listening.
constexpr std::chrono::milliseconds stopRetry{10};
}  // namespace

FrontendServer::FrontendServer(std::shared_ptr<spdlog::logger> logger, std::string address, int port)
    : _logger(std::move(logger)),
      _server(std::make_shared<httplib::Server>()),
      _address(std::move(address)),
      _port(port) {
    _logger->trace("FrontendServer::FrontendServer");
    _thread = std::thread([this] { run(); });
    pthread_setname_np(_thread.native_handle(), "frontend");
}

FrontendServer::~FrontendServer() {
    _logger->trace("FrontendServer::~FrontendServer");
    std::unique_lock lock(_stateMutex);
    _stopRequested = true;
    // The server only stops once it listens; until the thread has ended, it is asked again.
    while (!_finished) {
        _server->stop();
        _stateChanged.wait_for(lock, stopRetry);
    }
    lock.unlock();
    _thread.join();
    _logger->trace("FrontendServer::~FrontendServer: complete");
}

void FrontendServer::run() {
    _logger->trace("FrontendServer::run: start frontend server thread");
    std::error_code error;
    if (std::filesystem::is_directory(staticFolder, error)) _server->set_mount_point("/", staticFolder);
    const int port =
        _port == 0 ? _server->bind_to_any_port(_address) : (_server->bind_to_port(_address, _port) ? _port : -1);
    bool listen = false;
    {
        const std::lock_guard lock(_stateMutex);
        listen = port > 0 && !_stopRequested;
        if (listen) _boundPort = port;
    }
    if (listen) _server->listen_after_bind();
    const std::lock_guard lock(_stateMutex);
    _boundPort = 0;
    _finished = true;
    _stateChanged.notify_all();
}

int FrontendServer::boundPort() const {
    const std::lock_guard lock(_stateMutex);
    return _boundPort;
}
