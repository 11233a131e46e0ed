#pragma once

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
    // A run sent packets, or ended without failure: the next failure is new whatever it says.
    void clear();
    // A failure is kept, so the run loop's routine lines for the next pass are repeats too.
    bool repeating() const;

private:
    mutable std::mutex _mutex;  // guards _last
    std::optional<std::string> _last;
};
