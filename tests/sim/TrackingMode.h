#pragma once
// The simulated tracker's tracking mode: node 0 runs the tracking task in a room of pillars on
// one of a few truth motions, paced against the wall clock. The truth of the newest step sent
// can be kept in a file, and the truth of every step, with the wall-clock time it went out, in
// a log.

#include <kestrovanix/sim/SimTracker.h>
#include <kestrovanix/simmotion/TrackingRun.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrovanix::Sim {

class TrackingMode {
public:
    struct Options {
        std::string motion = "slow-pan";  // static, slow-pan, walking-circle or fast-shake
        int frameRate = 50;               // camera frames per second; divides 2000, at most 250
        double pace = 1.0;                // seconds of data per second of wall clock
        // Markers hidden from this many seconds of data on, for the second many; none when equal.
        double hiddenFrom = 0.0;
        double hiddenTo = 0.0;
        std::optional<double> holdAfter;  // the data pauses after this many seconds of a launch
        std::filesystem::path truthFile;  // none when empty
        std::filesystem::path truthLog;   // none when empty
    };

    // The tracking's window of 32 frames must span at least 128 ms: above this its solve never
    // finds the pose well enough conditioned for six degrees of freedom.
    static constexpr int highestFrameRate = 250;

    // Throws std::invalid_argument naming what is wrong with the options.
    static void check(const Options& options);

    // Starts sending on the tracker, which outlives this.
    TrackingMode(const Options& options, SimTracker& tracker);
    ~TrackingMode();

    // The nodes of a tracker that runs the tracking task on node 0.
    static std::vector<NodeConfig> nodes();
    // The selector's code of the room, as the box's settings take it.
    const std::string& environmentCode() const { return _environmentCode; }

    // Lets the data run up to the wall clock's step and writes the truth when it moved.
    void advance();
    // The data stands still, with the link up, until resumed; then it goes on from where it stood.
    void pause();
    void resume();

private:
    void writeTruth_(std::int64_t launch, std::int64_t step) const;
    // On the run's thread.
    void logTruth_(int launch, std::int64_t step);

    Options _options;
    std::unique_ptr<Trajectory> _trajectory;
    // Written by the run's thread only; declared before the run, so that it outlives it.
    std::ofstream _truthLog;
    std::atomic<bool> _truthLogFailed{false};
    MarkerScene _scene;
    std::string _environmentCode;
    std::unique_ptr<TrackingRun> _run;
    int _launch = 0;
    std::chrono::steady_clock::time_point _launchStart;
    std::optional<std::chrono::steady_clock::time_point> _pausedAt;
    std::int64_t _written = -1;
};

}  // namespace Kestrovanix::Sim
