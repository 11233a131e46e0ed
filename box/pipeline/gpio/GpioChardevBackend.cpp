/*
 * Carries out the lg calls as ioctls on chip and line descriptors and reports failures as negative
 * errno values. Open chips are kept by handle, each with its claimed lines, under one mutex. To
 * replace, free or close a held line, the alert and PWM threads are first told to let go of its
 * descriptor, and then it is closed and its entry erased. The alert thread in turn calls back into
 * this object to poll the descriptors and to turn kernel edge events into lg reports.
 */
#include "gpio/GpioChardevBackend.h"

#include <fcntl.h>
#include <linux/gpio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// copyName() relies on both arrays having the same size: it copies all but the last byte and
// writes the terminator there.
static_assert(LG_MAX_LABEL_LENGTH + 1 == GPIO_MAX_NAME_SIZE);

// Copies a kernel name (not always terminated when it fills its array) into an lg one.
void copyName(char (&to)[LG_MAX_LABEL_LENGTH + 1], const char (&from)[GPIO_MAX_NAME_SIZE]) {
    std::memcpy(to, from, LG_MAX_LABEL_LENGTH);
    to[LG_MAX_LABEL_LENGTH] = '\0';
}

// Pull-down is the one flag passed on to the kernel; other bits have no effect.
std::uint64_t biasFlags(int flags) {
    return (flags & LG_SET_PULL_DOWN) ? GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN : 0;
}

}  // namespace

GpioChardevBackend::GpioChardevBackend(GpioOps& ops)
    : _ops(ops), _pwm([this](int fd, int level) { return writeLevel(fd, level); }), _alerts(*this) {}

GpioChardevBackend::~GpioChardevBackend() {
    // The alert thread reads through this object: it ends before the descriptors close.
    _alerts.stop();
    for (auto& [handle, chip] : _chips) {
        for (auto& [number, line] : chip.lines) {
            _pwm.forget(line.fd);
            _ops.close(line.fd);
        }
        _ops.close(chip.fd);
    }
}

int GpioChardevBackend::chipOpen(int chip) {
    const std::string path = "/dev/gpiochip" + std::to_string(chip);
    int fd = -1;
    if (const int error = _ops.open(path.c_str(), O_RDWR, fd)) return -error;
    std::lock_guard lock(_mutex);
    // Takes the lowest free handle: with 0 and 2 open, the next is 1. A closed chip's handle is
    // therefore given out again.
    int handle = 0;
    while (_chips.contains(handle)) ++handle;
    _chips[handle] = {chip, fd, "", {}};
    return handle;
}

int GpioChardevBackend::chipClose(int handle) {
    {
        std::lock_guard lock(_mutex);
        Chip* chip = chip_(handle);
        if (!chip) return -EBADF;
        for (const auto& [number, line] : chip->lines) _pwm.forget(line.fd);
    }
    // Called without the mutex, because it waits for the alert thread, and a callback running
    // there may need the mutex to finish.
    _alerts.forgetChip(handle);
    std::lock_guard lock(_mutex);
    // The chip is looked up again, since another thread may have closed it while the mutex was
    // free.
    const auto found = _chips.find(handle);
    if (found == _chips.end()) return -EBADF;
    for (const auto& [number, line] : found->second.lines) _ops.close(line.fd);
    const int error = _ops.close(found->second.fd);
    // The entry goes even when closing the descriptor reported an error, so the handle is invalid
    // afterwards in either case.
    _chips.erase(found);
    return -error;
}

int GpioChardevBackend::setUser(int handle, const char* label) {
    std::lock_guard lock(_mutex);
    Chip* chip = chip_(handle);
    if (!chip) return -EBADF;
    // The label is used by later claims as the consumer name; lines already claimed keep the one
    // they were requested with.
    chip->label = label;
    return 0;
}

int GpioChardevBackend::chipInfo(int handle, lgChipInfo_t& info) {
    std::lock_guard lock(_mutex);
    Chip* chip = chip_(handle);
    if (!chip) return -EBADF;
    gpiochip_info kernel{};
    if (const int error = _ops.ioctl(chip->fd, GPIO_GET_CHIPINFO_IOCTL, &kernel)) return -error;
    info.lines = kernel.lines;
    copyName(info.name, kernel.name);
    copyName(info.label, kernel.label);
    return 0;
}

int GpioChardevBackend::lineInfo(int handle, int line, lgLineInfo_t& info) {
    std::lock_guard lock(_mutex);
    Chip* chip = chip_(handle);
    if (!chip) return -EBADF;
    gpio_v2_line_info kernel{};
    kernel.offset = static_cast<std::uint32_t>(line);
    if (const int error = _ops.ioctl(chip->fd, GPIO_V2_GET_LINEINFO_IOCTL, &kernel)) return -error;
    info.offset = kernel.offset;
    info.lFlags = kernel.flags;
    copyName(info.name, kernel.name);
    copyName(info.user, kernel.consumer);
    return 0;
}

int GpioChardevBackend::claimInput(int handle, int flags, int line) {
    return claim(handle, line, GPIO_V2_LINE_FLAG_INPUT | biasFlags(flags), 0, Mode::Input);
}

int GpioChardevBackend::claimOutput(int handle, int flags, int line, int level) {
    return claim(handle, line, GPIO_V2_LINE_FLAG_OUTPUT | biasFlags(flags), level, Mode::Output);
}

int GpioChardevBackend::claimAlert(int handle, int flags, int edges, int line) {
    std::uint64_t kernelFlags = GPIO_V2_LINE_FLAG_INPUT | biasFlags(flags);
    if (edges & LG_RISING_EDGE) kernelFlags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (edges & LG_FALLING_EDGE) kernelFlags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return claim(handle, line, kernelFlags, 0, Mode::Alert);
}

int GpioChardevBackend::claim(int handle, int line, std::uint64_t kernelFlags, int level, Mode mode) {
    // The alert callback is kept, so one that was set before the claim serves the new claim too.
    quiesce(handle, line, false);
    std::lock_guard lock(_mutex);
    Chip* chip = chip_(handle);
    if (!chip) return -EBADF;
    // The kernel refuses a second request of a line: a new claim replaces the handle's own.
    if (const auto held = chip->lines.find(line); held != chip->lines.end()) {
        _ops.close(held->second.fd);
        // From here the former claim is gone, even if the request below fails.
        chip->lines.erase(held);
    }

    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<std::uint32_t>(line);
    request.num_lines = 1;
    // The request starts zeroed and its last byte is left alone, so a label that is cut short
    // still ends in a terminator.
    std::strncpy(request.consumer, chip->label.c_str(), sizeof request.consumer - 1);
    request.config.flags = kernelFlags;
    if (mode == Mode::Output) {
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        // The level travels with the request, so the output starts at it without a separate write.
        // Bit 0 stands for offsets[0], the one line requested.
        request.config.attrs[0].attr.values = static_cast<std::uint64_t>(level);
        request.config.attrs[0].mask = 1;
    }
    if (const int error = _ops.ioctl(chip->fd, GPIO_V2_GET_LINE_IOCTL, &request)) return -error;

    chip->lines[line] = {request.fd, mode};
    if (mode == Mode::Alert) {
        // The alert thread's own mutex is taken inside this one. If the thread cannot start, the
        // claim is undone, so a failed call leaves no claimed line behind.
        if (const int error = _alerts.watch(handle, line, chip->number, request.fd)) {
            _ops.close(request.fd);
            chip->lines.erase(line);
            return error;
        }
    }
    return 0;
}

int GpioChardevBackend::setAlertsFunc(int handle, int line, lgGpioAlertsFunc_t callback, void* user) {
    {
        std::lock_guard lock(_mutex);
        // Only the handle is checked: a callback may be set before its line is claimed.
        if (!chip_(handle)) return -EBADF;
    }
    _alerts.setCallback(handle, line, callback, user);
    return 0;
}

int GpioChardevBackend::read(int handle, int line) {
    std::lock_guard lock(_mutex);
    const Line* claimed = line_(handle, line);
    // line_() gives null for both cases, so chip_() tells them apart: a known handle with an
    // unclaimed line is -EPERM, an unknown handle -EBADF.
    if (!claimed) return chip_(handle) ? -EPERM : -EBADF;
    gpio_v2_line_values values{};
    values.mask = 1;
    if (const int error = _ops.ioctl(claimed->fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values)) return -error;
    return static_cast<int>(values.bits & 1);
}

int GpioChardevBackend::free(int handle, int line) {
    quiesce(handle, line, true);
    std::lock_guard lock(_mutex);
    Chip* chip = chip_(handle);
    if (!chip) return -EBADF;
    const auto held = chip->lines.find(line);
    if (held == chip->lines.end()) return -EPERM;
    const int error = _ops.close(held->second.fd);
    chip->lines.erase(held);
    return -error;
}

int GpioChardevBackend::txPwm(int handle, int line, float frequency, float dutyPercent) {
    std::lock_guard lock(_mutex);
    const Line* claimed = line_(handle, line);
    if (!claimed) return chip_(handle) ? -EPERM : -EBADF;
    // Inputs and alert lines are refused, because PWM works by writing levels.
    if (claimed->mode != Mode::Output) return -EPERM;
    return _pwm.set(claimed->fd, frequency, dutyPercent);
}

void GpioChardevBackend::quiesce(int handle, int line, bool dropCallback) {
    int fd = -1;
    {
        std::lock_guard lock(_mutex);
        if (const Line* claimed = line_(handle, line)) fd = claimed->fd;
    }
    // The alert side is told even when no claim was found, so free() also drops a callback set on
    // an unclaimed line.
    if (dropCallback) {
        _alerts.forget(handle, line);
    } else {
        _alerts.unwatch(handle, line);
    }
    if (fd >= 0) _pwm.forget(fd);
}

// Does not take the mutex, which txPwm() already holds when it calls into the PWM object.
int GpioChardevBackend::writeLevel(int fd, int level) {
    gpio_v2_line_values values{};
    values.bits = static_cast<std::uint64_t>(level);
    values.mask = 1;
    return _ops.ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

int GpioChardevBackend::pollLines(pollfd* fds, std::size_t count, int& ready) {
    // The timeout of -1 means no limit, so a change to the watches reaches the thread only because
    // the alert thread's eventfd is in the list.
    return _ops.poll(fds, count, -1, ready);
}

int GpioChardevBackend::readAlerts(int fd, lgGpioAlert_s* alerts, int capacity) {
    std::array<gpio_v2_line_event, 64> events;
    // Asks for no more events than fit both arrays: 64 at most, fewer when capacity is smaller.
    const std::size_t wanted = std::min<std::size_t>(events.size(), static_cast<std::size_t>(capacity));
    std::size_t bytes = 0;
    if (const int error = _ops.read(fd, events.data(), wanted * sizeof(gpio_v2_line_event), bytes)) {
        // Having nothing to read counts as 0 edges; a negative result would make the alert thread
        // stop watching the line.
        return error == EAGAIN ? 0 : -error;
    }
    // The kernel hands out whole records only.
    if (bytes % sizeof(gpio_v2_line_event) != 0) return -EIO;
    int count = 0;
    for (std::size_t i = 0; i < bytes / sizeof(gpio_v2_line_event); ++i) {
        const gpio_v2_line_event& event = events[i];
        if (event.id != GPIO_V2_LINE_EVENT_RISING_EDGE && event.id != GPIO_V2_LINE_EVENT_FALLING_EDGE) continue;
        // The index advances for accepted events only, so the reports have no gaps: of three
        // events with an unknown one in the middle, alerts[0] and alerts[1] are filled and 2 is
        // returned.
        lgGpioReport_t& report = alerts[count++].report;
        report.timestamp = event.timestamp_ns;
        report.gpio = static_cast<std::int32_t>(event.offset);
        report.level = event.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? 1 : 0;
    }
    return count;
}

// The pointer is good only while the caller holds the mutex, since chipClose() erases the entry.
GpioChardevBackend::Chip* GpioChardevBackend::chip_(int handle) {
    const auto found = _chips.find(handle);
    return found == _chips.end() ? nullptr : &found->second;
}

GpioChardevBackend::Line* GpioChardevBackend::line_(int handle, int line) {
    Chip* chip = chip_(handle);
    if (!chip) return nullptr;
    const auto found = chip->lines.find(line);
    return found == chip->lines.end() ? nullptr : &found->second;
}
