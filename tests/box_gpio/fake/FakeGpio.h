#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpio/GpioAlertThread.h"
#include "gpio/GpioBackend.h"

namespace KxTest {

// GPIO chips and lines in memory behind the lg calls, for tests of the code that uses them. It
// records every claim, free, read and PWM setting with the lg arguments, injects edges that reach
// the alert callbacks through the product's alert thread, and fails any call on request.
//
// One per process: install() makes it the backend of the lg calls, which must happen before the
// first lg call; reset() gives each test a clean one.
class FakeGpio final : public GpioBackend, private GpioAlertThread::Lines {
public:
    enum class Call {
        ChipOpen,
        ChipClose,
        SetUser,
        ChipInfo,
        LineInfo,
        ClaimInput,
        ClaimOutput,
        ClaimAlert,
        SetAlertsFunc,
        Read,
        Free,
        TxPwm
    };
    enum class Kind { Input, Output, Alert };

    // Every record carries the call's result.
    struct Claim {
        int chip;
        int line;
        Kind kind;
        int flags;
        // Alert claims: the edges asked for; otherwise 0.
        int edges;
        // Output claims: the initial level; otherwise 0.
        int level;
        // The handle's consumer label at the time of the claim.
        std::string label;
        int result;
        bool operator==(const Claim&) const = default;
    };
    struct LineCall {
        int chip;
        int line;
        int result;
        bool operator==(const LineCall&) const = default;
    };
    struct Pwm {
        int chip;
        int line;
        float frequency;
        float dutyPercent;
        int result;
        bool operator==(const Pwm&) const = default;
    };

    // The `times` of a failure that never wears off.
    static constexpr int always = -1;

    // The process-wide fake, made the lg calls' backend on the first call.
    static FakeGpio& install();

    // No chips, handles, records or failures any more; handles still open are closed.
    void reset();

    // A chip with lines named "<name>-<offset>"; chip labels and names are shorter than 32 bytes.
    void addChip(int number, int lines, const std::string& name = "fakechip", const std::string& label = "fake");
    // Later opens of the chip fail with -ENOENT; throws std::logic_error while a handle is open.
    void removeChip(int number);

    // The level a read of the line answers (an input's, or the odd/even line's before an edge).
    void setLevel(int chip, int line, int level);
    int level(int chip, int line) const;
    // One batch of edges on a line claimed for alerts, each entry the level after an edge (1 rising,
    // 0 falling); the line's level becomes the last one. Throws std::logic_error for a line that is
    // not claimed for alerts.
    void injectEdges(int chip, int line, const std::vector<int>& levels);
    // Batches injected and not yet read by the alert thread.
    std::size_t pendingBatches() const;

    // The next `times` calls of the kind (`always`: all of them), on the given line or chip number
    // when one is named, answer result instead of doing anything.
    void failCall(Call call, int result, std::optional<int> lineOrChip = std::nullopt, int times = 1);

    std::vector<Claim> claims() const;
    std::vector<LineCall> frees() const;
    std::vector<LineCall> reads() const;
    std::vector<Pwm> pwms() const;
    // Labels given to handles of the chip through lgGpioSetUser, in order.
    std::vector<std::string> userLabels(int chip) const;
    // Successful opens and closes of the chip, and handles of it open now.
    int opens(int chip) const;
    int closes(int chip) const;
    int openHandles(int chip) const;
    // Whether the line is claimed, and its holder's label.
    bool claimed(int chip, int line) const;
    std::string user(int chip, int line) const;

    int chipOpen(int chip) override;
    int chipClose(int handle) override;
    int setUser(int handle, const char* label) override;
    int chipInfo(int handle, lgChipInfo_t& info) override;
    int lineInfo(int handle, int line, lgLineInfo_t& info) override;
    int claimInput(int handle, int flags, int line) override;
    int claimOutput(int handle, int flags, int line, int level) override;
    int claimAlert(int handle, int flags, int edges, int line) override;
    int setAlertsFunc(int handle, int line, lgGpioAlertsFunc_t callback, void* user) override;
    int read(int handle, int line) override;
    int free(int handle, int line) override;
    int txPwm(int handle, int line, float frequency, float dutyPercent) override;

private:
    FakeGpio();
    ~FakeGpio() override;

    struct Line {
        int level = 0;
        // The claiming handle, -1 while the line is free.
        int holder = -1;
        Kind kind = Kind::Input;
        int flags = 0;
        int edges = 0;
        std::string label;
        // Alert lines: the descriptor the alert thread waits on, one count per queued batch.
        int eventFd = -1;
        std::vector<std::vector<lgGpioAlert_s>> batches;
    };
    struct Chip {
        std::string name;
        std::string label;
        std::vector<Line> lines;
        bool present = true;
        int opens = 0;
        int closes = 0;
        std::vector<std::string> userLabels;
    };
    struct Handle {
        int chip;
        std::string label;
    };
    struct Failure {
        Call call;
        int result;
        std::optional<int> lineOrChip;
        int times;
    };

    int pollLines(pollfd* fds, std::size_t count, int& ready) override;
    int readAlerts(int fd, lgGpioAlert_s* alerts, int capacity) override;

    std::optional<int> failure_(Call call, std::optional<int> lineOrChip);
    Line* line_(int chip, int line);
    const Line* line_(int chip, int line) const;
    int claim(int handle, int line, const Claim& wanted);
    void release_(Line& line);

    // Guards everything below; taken after no other lock of the layer.
    mutable std::mutex _mutex;
    std::map<int, Chip> _chips;
    std::map<int, Handle> _handles;
    int _nextHandle = 0;
    std::vector<Failure> _failures;
    std::vector<Claim> _claims;
    std::vector<LineCall> _frees;
    std::vector<LineCall> _reads;
    std::vector<Pwm> _pwms;
    std::uint64_t _now = 0;
    GpioAlertThread _alerts;
};

}  // namespace KxTest
