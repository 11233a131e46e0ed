#pragma once

#include "system/Descriptor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

// Updates the service through apt: lists the versions of its package that the product's
// repository offers, reads the installed one, installs a chosen one and schedules the restart of
// the service unit. Calls block for as long as their commands run, except a list refresh that the
// service's stop ends; one installation at a time.
class Updater {
public:
    // How an installation ended.
    struct InstallOutcome {
        enum class Result {
            Installed,  // the package command succeeded; the restart is scheduled
            Failed,     // the package command failed; the restart is scheduled all the same
            Refused,    // not a version: nothing ran
            Busy,       // another installation runs: nothing ran
        };
        Result result = Result::Installed;
        std::string output;  // the package command's, error output included
    };

    // What a listing found. When the package list could not be refreshed, the versions come from
    // the lists as an earlier refresh left them, and refreshError says why (escaped as log text).
    struct Offer {
        std::vector<std::string> versions;
        std::optional<std::string> refreshError;
    };

    // A slow repository must not hold the listing: past this the refresh is ended and the lists
    // are read as they are.
    static constexpr std::chrono::seconds defaultListRefreshTimeLimit{20};

    explicit Updater(std::shared_ptr<spdlog::logger> logger,
                     std::chrono::milliseconds listRefreshTimeLimit = defaultListRefreshTimeLimit);

    bool isInstallInProgress() const;
    // Returns when the installation and the restart scheduling have ended. Does nothing while
    // another installation runs; refuses (logs and runs nothing) a text that is not a version.
    InstallOutcome install(const std::string& version);
    // Leaves version unchanged and answers false when nothing valid is installed, or while an
    // installation runs.
    bool getCurrentInstalledVersion(std::string& version);
    // Versions in the order the package manager prints them, duplicates included. One listing runs
    // at a time: a call that comes while one runs waits for it and answers its result.
    Offer getAvailableVersions();
    // Not implemented: throws std::logic_error.
    std::string getCurrentRunningVersion();
    // The service stops: the list refresh that runs is ended, as at its time limit, and any later
    // one at once, so that a slow repository does not hold the stop. An installation goes on: ended
    // mid-way it would leave the package half-configured.
    void stop();

private:
    Offer listAvailableVersions();
    std::optional<std::string> refreshPackageList();

    std::shared_ptr<spdlog::logger> _logger;
    const std::chrono::milliseconds _listRefreshTimeLimit;
    std::atomic<bool> _installInProgress{false};
    const Descriptor _stopped;           // an eventfd, readable once stop() is called
    std::mutex _listingMutex;            // guards the member below
    std::shared_future<Offer> _listing;  // of the listing that runs; empty when none does
    // Why the last listing's refresh failed, so that a failure that lasts is logged once. Only the
    // listing that runs touches it, and listings follow one another through _listingMutex.
    std::optional<std::string> _lastRefreshError;
};
