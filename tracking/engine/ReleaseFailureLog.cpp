// A release cannot fail: a finaliser of one of the library's objects that raised is logged
// here with the library's logger, and the release goes on.
#include <kestrovanix/contract/Object.h>

#include <spdlog/spdlog.h>

namespace Kestrovanix::Zyl::Tracking {
namespace {

void logReleaseFailure(int domain, const char* what) noexcept {
    try {
        spdlog::error("Release of reference domain {}: partialDestroy failed: {}", domain, what);
    } catch (...) {
        // Logging never throws into the release path.
    }
}

// Installed while the library loads, before any object of it can be released.
const struct InstallReleaseFailureLog {
    InstallReleaseFailureLog() { InterfaceContract::releaseFailureHandler.store(&logReleaseFailure); }
} installReleaseFailureLog;

}  // namespace
}  // namespace Kestrovanix::Zyl::Tracking
