#pragma once
// Plays a USB tracker through a FunctionFS gadget: one vendor interface with bulk IN 0x81
// (the device stream), bulk OUT 0x01 (the host stream) and optionally bulk OUT 0x02 (the
// host's clock messages). The device stream starts with a zero-length transfer every time
// the host configures the device.

#include "kestrovanix/sim/Loopback.h"
#include "kestrovanix/sim/SimTracker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Kestrovanix::Sim {

struct FunctionFsOptions {
    // Keep the endpoint addresses in the descriptors (files named ep81, ep01, ep02); only
    // for device controllers that honour the requested endpoint numbers.
    bool virtualAddresses = false;
    bool clockEndpoint = true;
    uint16_t fullSpeedPacket = 64;
    uint16_t highSpeedPacket = 512;
    std::string interfaceName = "simulated tracker link";
    // Test hooks for the next link: taken from this file, when it exists, the next time the
    // host configures the device (for every configuration while the file holds
    // "slow-link-up"); see LinkFaults.
    std::string linkFaultsFile;
};

// Faults of one link, for tests: words of the link faults file.
struct LinkFaults {
    // "late-link-up MS": the tracker's link-up comes this long after the link is enabled. When
    // the host configures the device again meanwhile, the tracker takes that up as the host's
    // Connect to its roots comes, leaving it unanswered.
    // "slow-link-up MS": the same, and the file stays, so that every configuration after it gets
    // its faults too, until the file is removed.
    std::chrono::milliseconds lateLinkUp{0};
    bool everyLink = false;
    // "undeclared-block": right after the zero-length transfer that begins the link, a block of
    // a data stream that no task declared, as bytes of an earlier link would be.
    bool undeclaredBlock = false;
    // "no-zero-length": the link begins without its zero-length transfer.
    bool noZeroLength = false;
    // "disconnect-when-complete": every node goes with a Disconnect once the host has made them
    // all complete; see SimTracker::leaveOnceComplete.
    bool disconnectWhenComplete = false;

    // Reads the file and removes it, unless it is for every link. No faults when it does not
    // exist; throws std::invalid_argument for an unknown word.
    static LinkFaults take(const std::string& path);
};

class FunctionFsTransport {
public:
    // directory: the mounted FunctionFS instance whose ep0 is not set up yet. Writes the
    // descriptors and strings, opens the endpoint files and starts serving them.
    FunctionFsTransport(SimTracker& tracker, const std::string& directory, FunctionFsOptions options = {});
    ~FunctionFsTransport();
    FunctionFsTransport(const FunctionFsTransport&) = delete;
    FunctionFsTransport& operator=(const FunctionFsTransport&) = delete;

    // Descriptor and string blobs written to ep0 (exposed for tests).
    static Bytes descriptors(const FunctionFsOptions& options);
    static Bytes strings(const FunctionFsOptions& options);

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void start_(void (FunctionFsTransport::*body)());
    void events_();
    void onEvent_(const uint8_t* event);
    void enable_();
    // Whether an event of the host waits on ep0.
    bool eventWaits_() const;
    void write_();
    void readHost_();
    void readClock_();
    void readLoop_(int fd, const std::function<void(ByteView)>& deliver);

    SimTracker& tracker_;
    FunctionFsOptions options_;
    Fd ep0_;
    Fd in_;
    Fd out_;
    Fd clock_;
    std::atomic<bool> stop_{false};
    // Guards enabled_, zeroLengthPending_ and undeclaredBlockPending_; held while the tracker's
    // link goes up or down and while the writer takes a chunk; before the tracker's locks.
    std::mutex mutex_;
    std::condition_variable enabledChanged_;
    bool enabled_ = false;
    bool zeroLengthPending_ = false;
    bool undeclaredBlockPending_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace Kestrovanix::Sim
