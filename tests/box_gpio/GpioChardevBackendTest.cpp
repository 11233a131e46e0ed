/*
 * Drives the GPIO backend against a fake chip 4, so that no GPIO hardware is needed. The backend
 * makes its system calls through ChipOps, which answers the chip and line ioctls from memory and
 * backs every requested line with a real pipe; the backend's own polls and reads then run on true
 * descriptors. Tests claim lines through the fixture, feed edge records into the pipe or set
 * levels, and compare what the fake recorded: requests, written values and released lines. The
 * fake's records share one mutex, and results that arrive later are awaited with eventually().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpio/GpioChardevBackend.h"
#include "gpio/GpioOps.h"
#include "kestrovanix/testsupport/Eventually.h"

namespace {

// GPIO chip 4 as its character device answers: line requests get the read end of a pipe as their
// descriptor, into which the test writes event records; value writes are recorded per line.
class ChipOps final : public GpioOps {
public:
    // Closes the write ends of lines still requested at the end. Lines the backend released are
    // gone from the map by then, so no descriptor is closed twice here.
    ~ChipOps() override {
        for (const auto& [fd, line] : _lineOf) ::close(_writeEnds[fd]);
    }

    // Failures are returned as positive errno values, which the backend hands on negated: opening
    // chip 3 gives ENOENT here and -ENOENT from chipOpen. The descriptor is a real one on
    // /dev/null, so the system close works on it too.
    int open(const char* path, int flags, int& fd) override {
        if (std::string(path) != "/dev/gpiochip4") return ENOENT;
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        _chipFd = fd;
        return 0;
    }
    // Serves lines and the chip alike; the chip's descriptor is not in the map and is merely
    // closed. A line's entries go before its descriptor is freed, all under the lock, because the
    // kernel may give the same number to the next pipe, and a leftover entry would keep the line
    // answering EBUSY.
    int close(int fd) override {
        std::lock_guard lock(_mutex);
        if (const auto line = _lineOf.find(fd); line != _lineOf.end()) {
            _closedLines.push_back(line->second);
            ::close(_writeEnds[fd]);
            _writeEnds.erase(fd);
            _lineOf.erase(line);
        }
        return GpioOps::system().close(fd);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard lock(_mutex);
        switch (request) {
            case GPIO_GET_CHIPINFO_IOCTL:
                EXPECT_EQ(fd, _chipFd);
                std::memcpy(argument, &_chipInfo, sizeof _chipInfo);
                return 0;
            case GPIO_V2_GET_LINEINFO_IOCTL:
                EXPECT_EQ(fd, _chipFd);
                // The wanted offset is read out of the argument first, since the copy below
                // overwrites the whole structure.
                _lineInfo.offset = static_cast<gpio_v2_line_info*>(argument)->offset;
                std::memcpy(argument, &_lineInfo, sizeof _lineInfo);
                return 0;
            case GPIO_V2_GET_LINE_IOCTL:
                return requestLine(fd, *static_cast<gpio_v2_line_request*>(argument));
            case GPIO_V2_LINE_SET_VALUES_IOCTL: {
                const auto& values = *static_cast<gpio_v2_line_values*>(argument);
                EXPECT_EQ(values.mask, 1u);
                _written[_lineOf.at(fd)].push_back(static_cast<int>(values.bits & values.mask));
                return 0;
            }
            case GPIO_V2_LINE_GET_VALUES_IOCTL: {
                auto& values = *static_cast<gpio_v2_line_values*>(argument);
                EXPECT_EQ(values.mask, 1u);
                // A line whose level was never set reads 0, the map's default.
                values.bits = static_cast<std::uint64_t>(_levels[_lineOf.at(fd)]);
                return 0;
            }
            default:
                ADD_FAILURE() << "unexpected ioctl " << request;
                return ENOTTY;
        }
    }
    int read(int fd, void* buffer, std::size_t size, std::size_t& count) override {
        return GpioOps::system().read(fd, buffer, size, count);
    }
    // Runs without the mutex: a poll that waited while holding it would keep writeEvents from
    // writing the very record that ends the wait.
    int poll(pollfd* fds, std::size_t count, int timeoutMs, int& ready) override {
        return GpioOps::system().poll(fds, count, timeoutMs, ready);
    }

    // The events of one kernel read.
    void writeEvents(int line, const std::vector<gpio_v2_line_event>& events) {
        // All records go out in a single write, which a pipe keeps in one piece at this size, so
        // one read with enough room gets them together. The tests count on this when they expect
        // one batch per call.
        std::lock_guard lock(_mutex);
        for (const auto& [fd, offset] : _lineOf) {
            if (offset != line) continue;
            const auto bytes = static_cast<ssize_t>(events.size() * sizeof(gpio_v2_line_event));
            ASSERT_EQ(::write(_writeEnds[fd], events.data(), static_cast<std::size_t>(bytes)), bytes);
            return;
        }
        FAIL() << "line " << line << " is not requested";
    }
    std::vector<gpio_v2_line_request> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::vector<int> closedLines() const {
        std::lock_guard lock(_mutex);
        return _closedLines;
    }
    std::vector<int> written(int line) const {
        std::lock_guard lock(_mutex);
        const auto found = _written.find(line);
        // Looks the line up instead of indexing, as a const method cannot insert; a line never
        // written gives an empty list.
        return found == _written.end() ? std::vector<int>{} : found->second;
    }
    void setLevel(int line, int level) {
        std::lock_guard lock(_mutex);
        _levels[line] = level;
    }
    void setChip(const gpiochip_info& chipInfo, const gpio_v2_line_info& lineInfo) {
        std::lock_guard lock(_mutex);
        _chipInfo = chipInfo;
        _lineInfo = lineInfo;
    }

private:
    // Runs with the mutex already held by ioctl and must not lock it again.
    int requestLine(int chipFd, gpio_v2_line_request& request) {
        EXPECT_EQ(chipFd, _chipFd);
        EXPECT_EQ(request.num_lines, 1u);
        const int line = static_cast<int>(request.offsets[0]);
        // A line has one holder at a time, as in the kernel. The backend must therefore close its
        // input request before it asks for the same line with edges, or the second claim fails.
        for (const auto& [fd, offset] : _lineOf) {
            if (offset == line) return EBUSY;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        // The read end plays the line's descriptor and the write end stays with the test. Only
        // granted requests are recorded.
        request.fd = ends[0];
        _lineOf[ends[0]] = line;
        _writeEnds[ends[0]] = ends[1];
        _requests.push_back(request);
        return 0;
    }

    mutable std::mutex _mutex;
    int _chipFd = -1;
    // This map and the next are keyed by the line's descriptor and lose their entries at close;
    // levels and written values are keyed by line offset and outlast a release.
    std::map<int, int> _lineOf;
    std::map<int, int> _writeEnds;
    std::map<int, int> _levels;
    std::map<int, std::vector<int>> _written;
    std::vector<gpio_v2_line_request> _requests;
    std::vector<int> _closedLines;
    gpiochip_info _chipInfo{};
    gpio_v2_line_info _lineInfo{};
};

class GpioChardevBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        _handle = _backend.chipOpen(4);
        ASSERT_GE(_handle, 0);
    }

    // Must stay declared before the backend, which uses it from construction on and is destroyed
    // first.
    ChipOps _ops;
    GpioChardevBackend _backend{_ops};
    int _handle = -1;
};

// The label counts for claims made after it is set: the first three requests carry the name, the
// fourth, after the reset, an empty one.
TEST_F(GpioChardevBackendTest, LineRequestsCarryOffsetFlagsAndLabel) {
    ASSERT_EQ(_backend.setUser(_handle, "kestrovanix_norvo"), 0);
    ASSERT_EQ(_backend.claimInput(_handle, LG_SET_PULL_DOWN, 16), 0);
    ASSERT_EQ(_backend.claimAlert(_handle, LG_SET_PULL_DOWN, LG_RISING_EDGE, 16), 0);
    ASSERT_EQ(_backend.claimOutput(_handle, 0, 15, 1), 0);
    ASSERT_EQ(_backend.setUser(_handle, ""), 0);
    ASSERT_EQ(_backend.claimInput(_handle, 0, 18), 0);

    struct Expected {
        std::uint32_t offset;
        std::uint64_t flags;
        const char* consumer;
    };
    const Expected expected[] = {
        {16, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "kestrovanix_norvo"},
        {16, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_EDGE_RISING,
         "kestrovanix_norvo"},
        {15, GPIO_V2_LINE_FLAG_OUTPUT, "kestrovanix_norvo"},
        {18, GPIO_V2_LINE_FLAG_INPUT, ""},
    };
    const std::vector<gpio_v2_line_request> requests = _ops.requests();
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].offsets[0], expected[i].offset);
        EXPECT_EQ(requests[i].config.flags, expected[i].flags);
        EXPECT_STREQ(requests[i].consumer, expected[i].consumer);
    }
    // Only the output carries its initial level.
    EXPECT_EQ(requests[0].config.num_attrs, 0u);
    ASSERT_EQ(requests[2].config.num_attrs, 1u);
    EXPECT_EQ(requests[2].config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    EXPECT_EQ(requests[2].config.attrs[0].attr.values, 1u);
    // The mask picks the lines the attribute applies to; 1 is the request's only line.
    EXPECT_EQ(requests[2].config.attrs[0].mask, 1u);
    // The input request of line 16 was given up for its alert request.
    EXPECT_EQ(_ops.closedLines(), std::vector<int>{16});
}

// Keeps one inner list per callback, so a test can tell which reports arrived together. size()
// takes the mutex itself and must not be called with it held.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<lgGpioReport_t>> batches;

    static void callback(int count, lgGpioAlert_s* alerts, void* user) {
        auto* self = static_cast<Seen*>(user);
        std::lock_guard lock(self->mutex);
        self->batches.emplace_back();
        for (int i = 0; i < count; ++i) self->batches.back().push_back(alerts[i].report);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
};

gpio_v2_line_event event(std::uint32_t id, std::uint32_t offset, std::uint64_t timestamp) {
    gpio_v2_line_event record{};
    record.id = id;
    record.offset = offset;
    record.timestamp_ns = timestamp;
    return record;
}

// Three records in one write give one batch of two reports, levels 1 and 0, as kind 7 drops out.
// The second write waits for that batch; otherwise both writes could be read as one.
TEST_F(GpioChardevBackendTest, EventRecordsDecodeToLineAndLevel) {
    Seen seen;
    ASSERT_EQ(_backend.claimInput(_handle, LG_SET_PULL_DOWN, 16), 0);
    ASSERT_EQ(_backend.setAlertsFunc(_handle, 16, &Seen::callback, &seen), 0);
    ASSERT_EQ(_backend.claimAlert(_handle, LG_SET_PULL_DOWN, LG_BOTH_EDGES, 16), 0);
    // An event kind this layer does not know is skipped, not taken for an edge.
    _ops.writeEvents(16, {event(GPIO_V2_LINE_EVENT_RISING_EDGE, 16, 1000), event(7, 16, 1500),
                          event(GPIO_V2_LINE_EVENT_FALLING_EDGE, 16, 2000)});
    ASSERT_TRUE(KxTest::eventually([&] { return seen.size() == 1; }));
    _ops.writeEvents(16, {event(GPIO_V2_LINE_EVENT_RISING_EDGE, 16, 3000)});
    ASSERT_TRUE(KxTest::eventually([&] { return seen.size() == 2; }));

    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.batches[0].size(), 2u);
    EXPECT_EQ(seen.batches[0][0].gpio, 16);
    EXPECT_EQ(seen.batches[0][0].level, 1);
    EXPECT_EQ(seen.batches[0][0].timestamp, 1000u);
    EXPECT_EQ(seen.batches[0][0].chip, 4);
    EXPECT_EQ(seen.batches[0][1].level, 0);
    EXPECT_EQ(seen.batches[0][1].timestamp, 2000u);
    ASSERT_EQ(seen.batches[1].size(), 1u);
    EXPECT_EQ(seen.batches[1][0].level, 1);
}

TEST_F(GpioChardevBackendTest, PwmHoldsTheLineAtTheEndsAndAlternatesBetween) {
    ASSERT_EQ(_backend.claimOutput(_handle, 0, 15, 1), 0);
    ASSERT_EQ(_backend.claimOutput(_handle, 0, 14, 1), 0);
    ASSERT_EQ(_backend.txPwm(_handle, 15, 100.0f, 0.0f), 0);
    ASSERT_EQ(_backend.txPwm(_handle, 15, 100.0f, 100.0f), 0);
    // The level 1 from the claim is missing here because it travels inside the line request; only
    // the two held duties, 0 and 100 percent, are written as values.
    EXPECT_EQ(_ops.written(15), (std::vector<int>{0, 1}));

    ASSERT_EQ(_backend.txPwm(_handle, 15, 1000.0f, 50.0f), 0);
    ASSERT_TRUE(KxTest::eventually([&] { return _ops.written(15).size() >= 8; }));
    ASSERT_EQ(_backend.txPwm(_handle, 15, 1000.0f, 0.0f), 0);
    const std::vector<int> wave = _ops.written(15);
    // Indices 0 and 1 are the held values, so the wave starts high at index 2 and even indices are
    // 1. The last value is left out: it is the 0 of the final setting and may follow a 1 or a 0.
    for (std::size_t i = 2; i + 1 < wave.size(); ++i) {
        EXPECT_EQ(wave[i], i % 2 == 0 ? 1 : 0) << "value " << i;
    }
    EXPECT_EQ(wave.back(), 0);

    // While line 14 toggles several times, the replaced setting of line 15 writes nothing more.
    ASSERT_EQ(_backend.txPwm(_handle, 14, 1000.0f, 25.0f), 0);
    ASSERT_TRUE(KxTest::eventually([&] { return _ops.written(14).size() >= 6; }));
    EXPECT_EQ(_ops.written(15), wave);
    ASSERT_EQ(_backend.free(_handle, 14), 0);
    EXPECT_EQ(_backend.txPwm(_handle, 14, 1000.0f, 25.0f), -EPERM);
}

// The error tells what is lacking: -EPERM for a line that is not claimed, or not as an output, and
// -EBADF once the chip's handle is closed.
TEST_F(GpioChardevBackendTest, ReadsAndFreesGoThroughTheLineRequest) {
    ASSERT_EQ(_backend.claimInput(_handle, LG_SET_PULL_DOWN, 18), 0);
    _ops.setLevel(18, 1);
    EXPECT_EQ(_backend.read(_handle, 18), 1);
    _ops.setLevel(18, 0);
    EXPECT_EQ(_backend.read(_handle, 18), 0);
    EXPECT_EQ(_backend.txPwm(_handle, 18, 100.0f, 50.0f), -EPERM);
    EXPECT_EQ(_backend.free(_handle, 18), 0);
    EXPECT_EQ(_ops.closedLines(), std::vector<int>{18});
    EXPECT_EQ(_backend.read(_handle, 18), -EPERM);
    EXPECT_EQ(_backend.free(_handle, 18), -EPERM);
    EXPECT_EQ(_backend.chipClose(_handle), 0);
    EXPECT_EQ(_backend.read(_handle, 18), -EBADF);
    EXPECT_EQ(_backend.chipOpen(3), -ENOENT);
}

// The kernel's fixed-size name fields are filled to the last byte with no terminator, so a plain
// string copy would run past them. The results must still end within their own fields.
TEST_F(GpioChardevBackendTest, FullLengthKernelNamesStayTerminated) {
    gpiochip_info chip{};
    std::memset(chip.name, 'n', sizeof chip.name);
    std::strcpy(chip.label, "pinctrl");
    chip.lines = 54;
    gpio_v2_line_info line{};
    std::strcpy(line.name, "GPIO16");
    std::memset(line.consumer, 'c', sizeof line.consumer);
    line.flags = GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT;
    _ops.setChip(chip, line);

    lgChipInfo_t chipInfo{};
    ASSERT_EQ(_backend.chipInfo(_handle, chipInfo), 0);
    EXPECT_EQ(chipInfo.lines, 54u);
    EXPECT_EQ(std::string(chipInfo.name), std::string(LG_MAX_LABEL_LENGTH, 'n'));
    EXPECT_STREQ(chipInfo.label, "pinctrl");
    lgLineInfo_t lineInfo{};
    ASSERT_EQ(_backend.lineInfo(_handle, 16, lineInfo), 0);
    // The prepared line info leaves its offset at 0; the 16 comes from the backend's request,
    // echoed by the fake.
    EXPECT_EQ(lineInfo.offset, 16u);
    EXPECT_EQ(lineInfo.lFlags, GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_STREQ(lineInfo.name, "GPIO16");
    EXPECT_EQ(std::string(lineInfo.user), std::string(LG_MAX_LABEL_LENGTH, 'c'));
}

// Uses the real system calls, so it is skipped where the device exists and opening it could
// succeed.
TEST(GpioChardevSystemTest, ThisMachineHasNoGpioChipFour) {
    if (std::filesystem::exists("/dev/gpiochip4")) GTEST_SKIP() << "a GPIO chip 4 exists here";
    GpioChardevBackend backend;
    EXPECT_LT(backend.chipOpen(4), 0);
}

}  // namespace
