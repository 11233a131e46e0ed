#pragma once

#include <spdlog/common.h>

#include <mutex>
#include <optional>
#include <string>

// Which run failures deserve a log line at their own level: each distinct failure once, and the
// same one again only after a run has sent packets or ended without failure. A failure that recurs
// on every pass of the run loop would otherwise fill the log; its repeats go out at debug level.
class RunFailureLog {
public:
    // Whether cause differs from the failure kept; changes nothing.
    bool isNew(const std::string& cause) const;
    // Keeps cause as the last failure; whether it was new.
    bool record(const std::string& cause);
    // The account of a failure by the part that met it, for what the failure's own text does not
    // tell (the system's reason, the peer): keeps it; whether it differs from the account kept.
    bool recordDetail(const std::string& detail);
    // A run sent packets, or ended without failure: the next failure is new whatever it says.
    void clear();
    // The level of a retry's routine lines: debug while a failure is kept, as the lines of the
    // pass after it repeat those of the pass that failed; info otherwise.
    spdlog::level::level_enum routineLevel() const;

private:
    // The caller holds _mutex: keeps text in kept; whether it differs from what was kept.
    static bool keep_(std::optional<std::string>& kept, const std::string& text);

    mutable std::mutex _mutex;  // guards _last and _lastDetail
    std::optional<std::string> _last;
    std::optional<std::string> _lastDetail;
};
