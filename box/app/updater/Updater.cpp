#include "updater/Updater.h"

#include "system/CommandRunner.h"
#include "system/LogText.h"
#include "system/Utils.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

// KX_PACKAGE_NAME and KX_SERVICE_UNIT come from the build, which also packages the service.
const char* const kAvailableVersions = "apt-cache madison " KX_PACKAGE_NAME " | awk '{print $3}'";
const char* const kInstalledVersion = "dpkg-query -W -f='${Version}\\n' " KX_PACKAGE_NAME " 2>/dev/null || true";
const char* const kScheduleRestart = "systemd-run --on-active=5 systemctl restart " KX_SERVICE_UNIT;
// The product's list file, relative to apt's configuration folder.
constexpr std::string_view kListFile = "sources.list.d/kestrovanix.list";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isPreReleaseCharacter(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '~';
}

// Takes one or more characters of the class from the front of text.
bool takeRun(std::string_view& text, bool (*inClass)(char)) {
    const std::size_t length =
        static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), inClass) - text.begin());
    text.remove_prefix(length);
    return length > 0;
}

// Takes runs of the class joined by single dots.
bool takeDottedRuns(std::string_view& text, bool (*inClass)(char)) {
    if (!takeRun(text, inClass)) {
        return false;
    }
    while (text.starts_with('.')) {
        text.remove_prefix(1);
        if (!takeRun(text, inClass)) {
            return false;
        }
    }
    return true;
}

bool takeSign(std::string_view& text, char sign) {
    if (!text.starts_with(sign)) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// The whole text matches the package version pattern
//   ^((([0-9]+)\.([0-9]+)\.([0-9]+)(?:~([0-9a-zA-Z~]+(?:\.[0-9a-zA-Z~]+)*))?)(?:\+([0-9]+(?:\.[0-9]+)*))?)$
// Matched by hand in one pass: a backtracking matcher recurses per character, and a long text
// from outside would exhaust the stack.
bool isVersion(std::string_view text) {
    for (int number = 0; number < 3; ++number) {
        if ((number > 0 && !takeSign(text, '.')) || !takeRun(text, isDigit)) {
            return false;
        }
    }
    if (takeSign(text, '~') && !takeDottedRuns(text, isPreReleaseCharacter)) {
        return false;
    }
    if (takeSign(text, '+') && !takeDottedRuns(text, isDigit)) {
        return false;
    }
    return text.empty();
}

// apt-get runs without a shell: the version can only ever be the one argument it is part of.
ProgramCall installCall(const std::string& version) {
    return {"apt-get",
            {"-y", "--allow-downgrades", "-o", "Dpkg::Use-Pty=0", "-o", "Dpkg::Options::=--force-confold", "-o",
             "Acquire::Retries=3", "--no-install-recommends", "install", std::string(KX_PACKAGE_NAME "=") + version},
            {{"DEBIAN_FRONTEND", "noninteractive"}},
            true};
}

// Refreshes the lists of the product's repository only, keeping the other sources' indexes. Its
// messages are read, so they must not be translated; both outputs in one keeps their order.
ProgramCall listRefreshCall(std::chrono::milliseconds timeLimit, int cancel) {
    return {"apt-get",
            {"-o", "Dir::Etc::sourcelist=" + std::string(kListFile), "-o", "Dir::Etc::sourceparts=-", "-o",
             "APT::Get::List-Cleanup=0", "-o", "Dpkg::Use-Pty=0", "-qq", "update"},
            {{"LC_ALL", "C"}},
            true,
            timeLimit,
            cancel};
}

// apt-get goes on past an index it could not fetch, and past a list file it cannot read, and may
// still exit 0, saying so only in a line. Other warnings (a trusted flat repository without a
// Release file, keyring notices) leave the lists fresh. Err: counts only because -qq hides the
// progress lines, where apt also reports the compressed index variants a flat repository does not
// offer.
bool reportsRefreshFailure(std::string_view line) {
    if (line.starts_with("E:") || line.starts_with("Err:")) {
        return true;
    }
    const auto says = [line](std::string_view text) { return line.find(text) != std::string_view::npos; };
    return line.starts_with("W:") && (says("Failed to fetch") || says("Some index files failed to download") ||
                                      (says("Unable to read ") && says(kListFile)));
}

// Why the lists are not fresh after a refresh that the service's stop ended; it says nothing of the
// repository.
constexpr const char* kRefreshEndedByStop = "the package list refresh was ended as the service stops";

std::optional<std::string> refreshFailure(const ProgramResult& refresh, std::chrono::milliseconds timeLimit) {
    if (refresh.timedOut) {
        return fmt::format("the package list refresh took longer than {:g} s and was ended",
                           std::chrono::duration<double>(timeLimit).count());
    }
    std::istringstream lines(refresh.output);
    for (std::string line; std::getline(lines, line);) {
        if (reportsRefreshFailure(line)) {
            if (line.ends_with('\r')) line.pop_back();
            return Utils::sanitizeForLog(line);
        }
    }
    if (refresh.exitStatus != 0) {
        return fmt::format("the package list refresh ended with exit status {}", refresh.exitStatus);
    }
    return std::nullopt;
}

class ClearOnExit {
public:
    explicit ClearOnExit(std::atomic<bool>& flag) : _flag(flag) {}
    ~ClearOnExit() { _flag = false; }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    std::atomic<bool>& _flag;
};

}  // namespace

Updater::Updater(std::shared_ptr<spdlog::logger> logger, std::chrono::milliseconds listRefreshTimeLimit)
    : _logger(std::move(logger)), _listRefreshTimeLimit(listRefreshTimeLimit), _stopped(::eventfd(0, EFD_CLOEXEC)) {
    if (!_logger) {
        throw std::invalid_argument("Updater::Updater: logger cannot be null");
    }
    if (_stopped.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "Updater::Updater: eventfd");
    }
}

void Updater::stop() {
    _logger->trace("Updater::stop");
    const std::uint64_t one = 1;
    // Only a counter near 2^64 refuses an increment: the write cannot fail.
    [[maybe_unused]] const ssize_t written = ::write(_stopped.get(), &one, sizeof(one));
}

bool Updater::isInstallInProgress() const {
    return _installInProgress;
}

Updater::InstallOutcome Updater::install(const std::string& version) {
    using Result = InstallOutcome::Result;
    _logger->trace("Updater::install: {}", Utils::loggable(version));
    if (_installInProgress.exchange(true)) {
        return {Result::Busy, {}};
    }
    const ClearOnExit clearFlag(_installInProgress);
    if (!isVersion(version)) {
        _logger->error("Updater::install: refused \"{}\": not a package version", Utils::loggable(version));
        return {Result::Refused, {}};
    }
    const std::shared_ptr<CommandRunner> runner = CommandRunner::current();
    ProgramResult installed = runner->run(installCall(version));
    _logger->warn("Updater::install: install result: {}", installed.output);
    if (installed.exitStatus != 0) {
        _logger->error("Updater::install: installing version {} failed with exit status {}", version,
                       installed.exitStatus);
    }
    _logger->warn("Updater::install: schedule service restart result: {}", runner->exec(kScheduleRestart));
    _logger->trace("Updater::install {} complete", version);
    return {installed.exitStatus == 0 ? Result::Installed : Result::Failed, std::move(installed.output)};
}

bool Updater::getCurrentInstalledVersion(std::string& version) {
    _logger->trace("Updater::getCurrentInstalledVersion: requested");
    if (_installInProgress) {
        return false;
    }
    std::string output = CommandRunner::current()->exec(kInstalledVersion);
    if (!isVersion(Utils::trimAll(output))) {
        _logger->warn("Updater::getCurrentInstalledVersion: retruns {}", version);
        return false;
    }
    version = output;
    _logger->trace("Updater::getCurrentInstalledVersion: retruns {}", version);
    return true;
}

Updater::Offer Updater::getAvailableVersions() {
    std::promise<Offer> ours;
    std::shared_future<Offer> listing;
    bool runsHere = false;
    {
        const std::lock_guard lock(_listingMutex);
        if (!_listing.valid()) {
            _listing = ours.get_future().share();
            runsHere = true;
        }
        listing = _listing;
    }
    if (!runsHere) _logger->trace("Updater::getAvailableVersions: waiting for the listing that runs");
    if (runsHere) {
        try {
            ours.set_value(listAvailableVersions());
        } catch (...) {
            ours.set_exception(std::current_exception());
        }
        const std::lock_guard lock(_listingMutex);
        _listing = {};
    }
    return listing.get();
}

Updater::Offer Updater::listAvailableVersions() {
    Offer offer{{}, refreshPackageList()};
    std::istringstream lines(CommandRunner::current()->exec(kAvailableVersions));
    for (std::string line; std::getline(lines, line);) {
        if (isVersion(line)) {
            offer.versions.push_back(Utils::trimAll(line));
        } else {
            _logger->warn("Updater::getAvailableVersions: version match failed: {}", line);
        }
    }
    return offer;
}

// Why the refresh failed, if it did; a failure that lasts is logged once. A refresh that the stop
// ended says nothing of the repository: it is neither a failure nor remembered as one.
std::optional<std::string> Updater::refreshPackageList() {
    const ProgramResult refresh = CommandRunner::current()->run(listRefreshCall(_listRefreshTimeLimit, _stopped.get()));
    if (refresh.cancelled) {
        _logger->info("Updater::getAvailableVersions: {}; listing from the lists as they are", kRefreshEndedByStop);
        return kRefreshEndedByStop;
    }
    std::optional<std::string> error = refreshFailure(refresh, _listRefreshTimeLimit);
    if (error && error != _lastRefreshError) {
        _logger->warn(
            "Updater::getAvailableVersions: could not refresh the package list: {}; listing from the "
            "lists as they are",
            *error);
    }
    _lastRefreshError = error;
    return error;
}

std::string Updater::getCurrentRunningVersion() {
    throw std::logic_error("Updater::getCurrentRunningVersion: not implemented");
}
