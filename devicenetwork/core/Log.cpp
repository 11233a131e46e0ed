#include <kestrovanix/contract/Object.h>
#include <kestrovanix/devicenetwork/LogFactory.h>
#include <kestrovanix/devicenetwork/core/Log.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace Kestrovanix::DeviceNetwork {
namespace {

constexpr const char* LoggerName = "Kdn";
constexpr const char* LibraryPattern = "[%H:%M:%S.%e][%t][%l] %v";

// A release cannot fail: a partialDestroy that raised is logged here, and the release goes on.
void logReleaseFailure(int domain, const char* what) noexcept {
    try {
        Log::getLogger()->error("Release of reference domain {}: partialDestroy failed: {}", domain, what);
    } catch (...) {
        // Logging never throws into the release path.
    }
}

std::shared_ptr<spdlog::logger> makeLibraryLogger() {
    auto logger = std::make_shared<spdlog::logger>(LoggerName, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    spdlog::register_logger(logger);
    spdlog::set_pattern(LibraryPattern);
    spdlog::set_level(spdlog::level::off);
    InterfaceContract::releaseFailureHandler.store(&logReleaseFailure);
    return logger;
}

// Makes the logger while the library loads, before any client call can log.
const struct DummyLoad {
    DummyLoad() { Log::getLogger(); }
} dummyLoad;

std::atomic<LogConstructor> logConstructor{&DefaultLogConstructor};

// Makes getLog's look-up and construction one step, so that two threads asking for the same
// new name get one logger.
std::recursive_mutex factoryMutex;

}  // namespace

const std::shared_ptr<spdlog::logger>& Log::getLogger() {
    // Never freed: a link's self-deleting thread may log its last line while the process
    // exits, after the static destructors have started.
    static const auto* logger = new std::shared_ptr<spdlog::logger>(makeLibraryLogger());
    return *logger;
}

void Log::setLogLevel(LogLevel level) {
    if (level > LogLevel::Off) return;
    spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

}  // namespace Kestrovanix::DeviceNetwork

using Kestrovanix::DeviceNetwork::factoryMutex;
using Kestrovanix::DeviceNetwork::logConstructor;

std::shared_ptr<spdlog::logger> getLog(const std::string& name) {
    std::lock_guard lock(factoryMutex);
    if (auto logger = spdlog::get(name)) return logger;
    Kestrovanix::DeviceNetwork::LogConstructor constructor = logConstructor.load();
    return constructor != nullptr ? constructor(name) : nullptr;
}

void setLogConstructor(Kestrovanix::DeviceNetwork::LogConstructor constructor) {
    logConstructor.store(constructor);
}

std::shared_ptr<spdlog::logger> DefaultLogConstructor(const std::string& name) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%+");
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    spdlog::initialize_logger(logger);
    return logger;
}
