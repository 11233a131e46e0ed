/*
 * Keeps GPIO chips and lines in memory and answers the lg calls from them. Calls on an open handle
 * look it up under _mutex, answer -EBADF if it is unknown, let failure_() replace the result, and
 * then act on the chip or line. Edges take another route: injectEdges() queues a batch on the line
 * and raises its eventfd, which the alert thread waits on in pollLines() before it fetches one
 * batch with readAlerts(). As readAlerts() needs _mutex too, the alert thread is told to let go of
 * a handle or line before the lock is taken and before release_() closes the descriptor.
 */
#include "FakeGpio.h"

#include <linux/gpio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "gpio/GpioOps.h"

namespace KxTest {
namespace {

// strncpy() leaves no terminator when the text fills the whole limit, so the extra last byte is
// set by hand; longer text is cut.
void copyName(char (&to)[LG_MAX_LABEL_LENGTH + 1], const std::string& from) {
    std::strncpy(to, from.c_str(), LG_MAX_LABEL_LENGTH);
    to[LG_MAX_LABEL_LENGTH] = '\0';
}

// An alert line counts as an input with edge flags. A pulled-down alert line for rising edges
// gives USED, INPUT, BIAS_PULL_DOWN and EDGE_RISING; LG_SET_PULL_DOWN is the one claim flag
// translated here.
std::uint64_t kernelFlags(FakeGpio::Kind kind, int flags, int edges) {
    std::uint64_t result = GPIO_V2_LINE_FLAG_USED;
    result |= kind == FakeGpio::Kind::Output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (flags & LG_SET_PULL_DOWN) result |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    if (edges & LG_RISING_EDGE) result |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (edges & LG_FALLING_EDGE) result |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return result;
}

}  // namespace

FakeGpio& FakeGpio::install() {
    static FakeGpio fake;
    useGpioBackend(fake);
    return fake;
}

// _alerts is the last member, so the mutex and the maps exist before it receives *this and outlive
// it on destruction.
FakeGpio::FakeGpio() : _alerts(*this) {
    // The alert thread polls through the system table until the fake ends: made first, it ends last.
    GpioOps::system();
}

FakeGpio::~FakeGpio() {
    // The order matters: reset() gives up the handles and their descriptors while the alert thread
    // can still be told, and stop() comes while pollLines(), readAlerts() and the members still
    // exist.
    reset();
    _alerts.stop();
}

// _nextHandle and _now are left running. If earlier tests were given handles 0 to 2, the next open
// answers 3, so a stale handle gets -EBADF and never reaches a new test's chip.
void FakeGpio::reset() {
    std::vector<int> handles;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [handle, state] : _handles) handles.push_back(handle);
    }
    // Done from a copy of the handles and without _mutex, which the alert thread may need for
    // readAlerts() at this moment.
    for (int handle : handles) _alerts.forgetChip(handle);
    std::lock_guard lock(_mutex);
    // A Line does not close its eventfd when destroyed, so clearing _chips alone would leak the
    // descriptors of claimed alert lines.
    for (auto& [number, chip] : _chips) {
        for (Line& line : chip.lines) release_(line);
    }
    _chips.clear();
    _handles.clear();
    _failures.clear();
    _claims.clear();
    _frees.clear();
    _reads.clear();
    _pwms.clear();
}

void FakeGpio::addChip(int number, int lines, const std::string& name, const std::string& label) {
    std::lock_guard lock(_mutex);
    // A known number reuses its entry: the open and close counts, the user labels and the state of
    // the lines that remain survive, so adding a removed chip again brings it back.
    Chip& chip = _chips[number];
    chip.name = name;
    chip.label = label;
    chip.lines.resize(static_cast<std::size_t>(lines));
    chip.present = true;
}

void FakeGpio::removeChip(int number) {
    std::lock_guard lock(_mutex);
    for (const auto& [handle, state] : _handles) {
        if (state.chip == number) throw std::logic_error("FakeGpio::removeChip(): the chip is open");
    }
    // The entry stays and is only marked absent, so opens(), closes() and userLabels() still
    // answer for the chip. An unknown number is ignored.
    if (const auto found = _chips.find(number); found != _chips.end()) found->second.present = false;
}

void FakeGpio::setLevel(int chip, int line, int level) {
    std::lock_guard lock(_mutex);
    Line* found = line_(chip, line);
    if (!found) throw std::logic_error("FakeGpio::setLevel(): no such line");
    // Changes the level alone: no batch is queued, so no alert comes of it, even on a line claimed
    // for alerts.
    found->level = level;
}

int FakeGpio::level(int chip, int line) const {
    std::lock_guard lock(_mutex);
    const Line* found = line_(chip, line);
    if (!found) throw std::logic_error("FakeGpio::level(): no such line");
    return found->level;
}

void FakeGpio::injectEdges(int chip, int line, const std::vector<int>& levels) {
    std::lock_guard lock(_mutex);
    Line* found = line_(chip, line);
    if (!found || found->holder < 0 || found->kind != Kind::Alert) {
        throw std::logic_error("FakeGpio::injectEdges(): the line is not claimed for alerts");
    }
    std::vector<lgGpioAlert_s> batch;
    // The timestamp is a counter shared by all lines, not a clock, so later edges always carry
    // higher stamps. With _now at 5, the levels {1, 0} become edges stamped 6 and 7.
    for (int level : levels) batch.push_back({{++_now, 0, line, level}});
    if (!levels.empty()) found->level = levels.back();
    // One batch goes with one count on the eventfd, and readAlerts() relies on the two staying
    // equal. An empty list of levels still queues an empty batch and wakes the thread, but leaves
    // the level as it was.
    found->batches.push_back(std::move(batch));
    const std::uint64_t one = 1;
    if (::write(found->eventFd, &one, sizeof one) != sizeof one) {
        throw std::runtime_error("FakeGpio::injectEdges(): the line's eventfd cannot be written");
    }
}

std::size_t FakeGpio::pendingBatches() const {
    std::lock_guard lock(_mutex);
    // A batch stops counting as soon as readAlerts() takes it, so zero does not tell that its
    // callbacks have finished.
    std::size_t pending = 0;
    for (const auto& [number, chip] : _chips) {
        for (const Line& line : chip.lines) pending += line.batches.size();
    }
    return pending;
}

void FakeGpio::failCall(Call call, int result, std::optional<int> lineOrChip, int times) {
    std::lock_guard lock(_mutex);
    _failures.push_back({call, result, lineOrChip, times});
}

std::vector<FakeGpio::Claim> FakeGpio::claims() const {
    std::lock_guard lock(_mutex);
    // The records are handed out as copies made under the lock, so a test can look at them while
    // other threads keep calling.
    return _claims;
}

std::vector<FakeGpio::LineCall> FakeGpio::frees() const {
    std::lock_guard lock(_mutex);
    return _frees;
}

std::vector<FakeGpio::LineCall> FakeGpio::reads() const {
    std::lock_guard lock(_mutex);
    return _reads;
}

std::vector<FakeGpio::Pwm> FakeGpio::pwms() const {
    std::lock_guard lock(_mutex);
    return _pwms;
}

std::vector<std::string> FakeGpio::userLabels(int chip) const {
    std::lock_guard lock(_mutex);
    const auto found = _chips.find(chip);
    return found == _chips.end() ? std::vector<std::string>{} : found->second.userLabels;
}

int FakeGpio::opens(int chip) const {
    std::lock_guard lock(_mutex);
    const auto found = _chips.find(chip);
    return found == _chips.end() ? 0 : found->second.opens;
}

int FakeGpio::closes(int chip) const {
    std::lock_guard lock(_mutex);
    const auto found = _chips.find(chip);
    return found == _chips.end() ? 0 : found->second.closes;
}

int FakeGpio::openHandles(int chip) const {
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(_handles.begin(), _handles.end(),
                                          [chip](const auto& entry) { return entry.second.chip == chip; }));
}

bool FakeGpio::claimed(int chip, int line) const {
    std::lock_guard lock(_mutex);
    const Line* found = line_(chip, line);
    return found && found->holder >= 0;
}

std::string FakeGpio::user(int chip, int line) const {
    std::lock_guard lock(_mutex);
    const Line* found = line_(chip, line);
    // This is the label copied when the line was claimed; a later setUser() on the handle does not
    // change it.
    return found && found->holder >= 0 ? found->label : std::string();
}

int FakeGpio::chipOpen(int chip) {
    std::lock_guard lock(_mutex);
    // Asked before the chip is looked up, so an injected failure also answers for a chip that does
    // not exist, and a failed open does not count in opens().
    if (const auto failed = failure_(Call::ChipOpen, chip)) return *failed;
    const auto found = _chips.find(chip);
    if (found == _chips.end() || !found->second.present) return -ENOENT;
    ++found->second.opens;
    const int handle = _nextHandle++;
    _handles[handle] = {chip, ""};
    return handle;
}

int FakeGpio::chipClose(int handle) {
    {
        std::lock_guard lock(_mutex);
        const auto found = _handles.find(handle);
        if (found == _handles.end()) return -EBADF;
        // Returns before anything has changed: after an injected failure the handle is still open
        // and its lines are still claimed.
        if (const auto failed = failure_(Call::ChipClose, found->second.chip)) return *failed;
    }
    _alerts.forgetChip(handle);
    std::lock_guard lock(_mutex);
    // Looked up again because _mutex was free during forgetChip() and another thread may have
    // closed the handle meanwhile; the first iterator cannot be trusted.
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    Chip& chip = _chips[found->second.chip];
    // Closing gives up the lines claimed through this handle only. They do not show up in frees(),
    // which records explicit free() calls.
    for (Line& line : chip.lines) {
        if (line.holder == handle) release_(line);
    }
    ++chip.closes;
    _handles.erase(found);
    return 0;
}

int FakeGpio::setUser(int handle, const char* label) {
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    if (const auto failed = failure_(Call::SetUser, found->second.chip)) return *failed;
    // Claims made from now on copy this label; lines already claimed keep the one they have.
    found->second.label = label;
    _chips[found->second.chip].userLabels.push_back(label);
    return 0;
}

int FakeGpio::chipInfo(int handle, lgChipInfo_t& info) {
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    if (const auto failed = failure_(Call::ChipInfo, found->second.chip)) return *failed;
    const Chip& chip = _chips[found->second.chip];
    info.lines = static_cast<std::uint32_t>(chip.lines.size());
    copyName(info.name, chip.name);
    copyName(info.label, chip.label);
    return 0;
}

int FakeGpio::lineInfo(int handle, int line, lgLineInfo_t& info) {
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    // Calls on a line match an injected failure by line offset, calls on a chip by chip number;
    // the chip of the line plays no part.
    if (const auto failed = failure_(Call::LineInfo, line)) return *failed;
    const Line* state = line_(found->second.chip, line);
    if (!state) return -EINVAL;
    info.offset = static_cast<std::uint32_t>(line);
    // A free line reports no flags at all, so the USED bit tells claimed lines from free ones.
    info.lFlags = state->holder >= 0 ? kernelFlags(state->kind, state->flags, state->edges) : 0;
    copyName(info.name, _chips[found->second.chip].name + "-" + std::to_string(line));
    copyName(info.user, state->holder >= 0 ? state->label : std::string());
    return 0;
}

int FakeGpio::claimInput(int handle, int flags, int line) {
    // The chip of -1 and the empty label are placeholders that claim() fills in from the handle;
    // the last 0 is the result, which stands if nothing fails.
    return claim(handle, line, {-1, line, Kind::Input, flags, 0, 0, "", 0});
}

int FakeGpio::claimOutput(int handle, int flags, int line, int level) {
    return claim(handle, line, {-1, line, Kind::Output, flags, 0, level, "", 0});
}

int FakeGpio::claimAlert(int handle, int flags, int edges, int line) {
    return claim(handle, line, {-1, line, Kind::Alert, flags, edges, 0, "", 0});
}

// Shared by the three kinds of claim. The line is unwatched first, since an alert line's old
// eventfd may be closed below and must not be polled any more.
int FakeGpio::claim(int handle, int line, const Claim& wanted) {
    _alerts.unwatch(handle, line);
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    Claim record = wanted;
    record.chip = found->second.chip;
    record.label = found->second.label;
    // Indexed by Kind, so the entries must stay in the order Input, Output, Alert.
    static constexpr Call calls[] = {Call::ClaimInput, Call::ClaimOutput, Call::ClaimAlert};
    Line* state = line_(record.chip, line);
    // Like the kernel's line requests, a new claim first gives up the handle's own.
    if (state && state->holder == handle) release_(*state);
    // An injected failure wins over a missing line, and that over a busy one. The handle's earlier
    // claim is already gone here, so a failed second claim leaves the line free.
    if (const auto failed = failure_(calls[static_cast<int>(wanted.kind)], line)) {
        record.result = *failed;
    } else if (!state) {
        record.result = -EINVAL;
    } else if (state->holder >= 0 && state->holder != handle) {
        record.result = -EBUSY;
    }
    // Refused claims are recorded too, with their error. A call with an unknown handle is not, as
    // it has no chip to name.
    _claims.push_back(record);
    if (record.result != 0) return record.result;

    state->holder = handle;
    state->kind = wanted.kind;
    state->flags = wanted.flags;
    state->edges = wanted.edges;
    state->label = record.label;
    // Inputs and alert lines keep the level they had, so a test can call setLevel() before the
    // code under test claims the line.
    if (wanted.kind == Kind::Output) state->level = wanted.level;
    if (wanted.kind == Kind::Alert) {
        // EFD_SEMAPHORE makes each read take one from the count, which matches one batch per read.
        // EFD_NONBLOCK keeps a read on a zero count from blocking while _mutex is held.
        state->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        const int error = state->eventFd < 0 ? -errno : _alerts.watch(handle, line, record.chip, state->eventFd);
        if (error != 0) {
            release_(*state);
            // The record pushed above is still the last one because _mutex has been held since, so
            // the late error can be written into it.
            _claims.back().result = error;
            return error;
        }
    }
    return 0;
}

int FakeGpio::setAlertsFunc(int handle, int line, lgGpioAlertsFunc_t callback, void* user) {
    {
        std::lock_guard lock(_mutex);
        if (!_handles.contains(handle)) return -EBADF;
        if (const auto failed = failure_(Call::SetAlertsFunc, line)) return *failed;
    }
    // Called with _mutex released. The line need not be claimed, or even exist, for the callback
    // to be passed on.
    _alerts.setCallback(handle, line, callback, user);
    return 0;
}

int FakeGpio::read(int handle, int line) {
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    const Line* state = line_(found->second.chip, line);
    // Any kind of claim may be read, but only through the handle that holds the line. The recorded
    // result is the one returned, injected or not.
    int result = state && state->holder == handle ? state->level : -EPERM;
    if (const auto failed = failure_(Call::Read, line)) result = *failed;
    _reads.push_back({found->second.chip, line, result});
    return result;
}

int FakeGpio::free(int handle, int line) {
    // Happens before any check, so the alert thread lets go of the line even if the call then
    // fails and the claim remains.
    _alerts.forget(handle, line);
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    Line* state = line_(found->second.chip, line);
    int result = state && state->holder == handle ? 0 : -EPERM;
    if (const auto failed = failure_(Call::Free, line)) result = *failed;
    _frees.push_back({found->second.chip, line, result});
    if (result == 0) release_(*state);
    return result;
}

int FakeGpio::txPwm(int handle, int line, float frequency, float dutyPercent) {
    std::lock_guard lock(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) return -EBADF;
    Line* state = line_(found->second.chip, line);
    int result = state && state->holder == handle && state->kind == Kind::Output ? 0 : -EPERM;
    if (const auto failed = failure_(Call::TxPwm, line)) result = *failed;
    _pwms.push_back({found->second.chip, line, frequency, dutyPercent, result});
    // Only a constant output has a level: duty 0 gives 0 and duty 100 gives 1, while 49.8 leaves
    // the level as it was.
    if (result == 0 && (dutyPercent <= 0.0f || dutyPercent >= 100.0f)) state->level = dutyPercent > 0.0f ? 1 : 0;
    return result;
}

// Takes no lock: injectEdges() needs _mutex to write the eventfd that ends this wait.
int FakeGpio::pollLines(pollfd* fds, std::size_t count, int& ready) {
    // The lines' eventfds are real descriptors.
    return GpioOps::system().poll(fds, count, -1, ready);
}

// Finds the line by its descriptor and takes its oldest batch whole, copying at most `capacity`
// alerts. Answers 0 if no line with this descriptor has a batch queued.
int FakeGpio::readAlerts(int fd, lgGpioAlert_s* alerts, int capacity) {
    std::lock_guard lock(_mutex);
    for (auto& [number, chip] : _chips) {
        for (Line& line : chip.lines) {
            if (line.eventFd != fd || line.batches.empty()) continue;
            std::uint64_t count = 0;
            if (::read(fd, &count, sizeof count) != sizeof count) return -errno;
            std::vector<lgGpioAlert_s> batch = std::move(line.batches.front());
            line.batches.erase(line.batches.begin());
            const int size = std::min(capacity, static_cast<int>(batch.size()));
            std::copy_n(batch.begin(), size, alerts);
            return size;
        }
    }
    return 0;
}

// The caller holds _mutex. A rule without a line or chip matches every call of its kind, and the
// first match uses up one of its times.
std::optional<int> FakeGpio::failure_(Call call, std::optional<int> lineOrChip) {
    for (auto failure = _failures.begin(); failure != _failures.end(); ++failure) {
        if (failure->call != call || (failure->lineOrChip && failure->lineOrChip != lineOrChip)) continue;
        // Copied first, since erasing a used-up rule invalidates the iterator.
        const int result = failure->result;
        if (failure->times != always && --failure->times == 0) _failures.erase(failure);
        return result;
    }
    return std::nullopt;
}

// The caller holds _mutex for as long as it uses the pointer. A removed chip still answers, as
// `present` matters only to chipOpen().
FakeGpio::Line* FakeGpio::line_(int chip, int line) {
    const auto found = _chips.find(chip);
    if (found == _chips.end() || line < 0 || line >= static_cast<int>(found->second.lines.size())) return nullptr;
    return &found->second.lines[static_cast<std::size_t>(line)];
}

const FakeGpio::Line* FakeGpio::line_(int chip, int line) const {
    return const_cast<FakeGpio*>(this)->line_(chip, line);
}

// The level stays, as does the last kind, flags and edges, which mean something only while a
// holder is set. Resetting eventFd to -1 keeps a second release from closing a descriptor number
// that may be in use again.
void FakeGpio::release_(Line& line) {
    if (line.eventFd >= 0) ::close(line.eventFd);
    line.eventFd = -1;
    line.batches.clear();
    line.holder = -1;
    line.label.clear();
}

}  // namespace KxTest
