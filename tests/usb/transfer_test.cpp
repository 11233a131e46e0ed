/*
 * Tests bulk and control transfers, and the results built on them, against a fake of the usbfs
 * calls. A test submits a transfer, picks its URBs from the fake, completes them with a chosen
 * status and length, and then calls deliver, which reaps them and notifies the transfer. The
 * transfer in turn reports to its callback or to the waiting result. Everything runs on one
 * thread, so completion and delivery have to come before any check of the outcome or any wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "FakeUsbOps.h"

#include <kestrovanix/usb/BulkTransfer.h>
#include <kestrovanix/usb/ControlTransfer.h>
#include <kestrovanix/usb/LinuxAsyncResult.h>

namespace KestrovanixUsbLibrary {
namespace {

using State = AbstractTransfer::State;
using Testing::FakeUsbOps;
using ::testing::HasSubstr;

struct Report {
    std::uint64_t length;
    State state;
};

// Keeps every report in order, so a test can tell no report, exactly one and a repeated one apart.
class RecordingCallback : public AbstractTransfer::ITransferCallback {
public:
    void setTransferResult(std::uint64_t length, State state) override { reports.push_back({length, state}); }
    std::vector<Report> reports;
};

// Reaps what the fake completed, as the device's reap thread would.
void deliver(FakeUsbOps& ops, int fd, AbstractTransfer& transfer) {
    usbdevfs_urb* urb = nullptr;
    // Runs until the fake has nothing more to reap, so several completed URBs are handled in one
    // call, and with none completed it does nothing.
    while (ops.reapUrb(fd, urb) == 0) {
        // A URB whose user context was cleared no longer belongs to a transfer, so it is reaped
        // without a notification.
        if (urb->usercontext != nullptr)
            transfer.notify(urb->actual_length, urb->status == 0 ? State::Success : State::Failure);
    }
}

// Gives each test its own fake with one open node. If opening fails, the assertion in SetUp keeps
// the test body from running.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ops.addNode("node");
        ASSERT_EQ(ops.open("node", 0, fd), 0);
    }

    // Transfers work on this object while it is being changed by the tests. They are locals of the
    // test bodies, so they are gone before it is destroyed.
    FakeUsbOps ops;
    int fd = -1;
};

struct UrbShape {
    int bufferLength;
    unsigned int flags;
};

// One input with the URBs expected from it, in submission order.
struct SplitCase {
    std::uint32_t capabilities;
    std::uint8_t endpoint;
    std::uint64_t length;
    std::vector<UrbShape> urbs;
};

TEST_F(TransferTest, BulkTransferIsCutAsTheCapabilitiesAllow) {
    constexpr unsigned kShortNotOk = USBDEVFS_URB_SHORT_NOT_OK;
    constexpr unsigned kContinuation = USBDEVFS_URB_BULK_CONTINUATION;
    // Without a size capability a URB carries at most 16384 bytes, so 40000 becomes 16384, 16384
    // and 7232. With bulk continuation, every URB after the first is marked as continuing, and on
    // IN endpoints every one but the last also treats a short packet as an error. No size limit or
    // scatter-gather gives one URB of any length. An empty OUT transfer still needs one URB, which
    // asks for a zero-length packet.
    const std::vector<SplitCase> cases = {
        {0, 0x01, 0, {{0, USBDEVFS_URB_ZERO_PACKET}}},
        {USBDEVFS_CAP_NO_PACKET_SIZE_LIM, 0x01, 0, {{0, USBDEVFS_URB_ZERO_PACKET}}},
        {0, 0x81, 16385, {{16384, 0}, {1, 0}}},
        {USBDEVFS_CAP_BULK_CONTINUATION, 0x81, 16385, {{16384, kShortNotOk}, {1, kContinuation}}},
        {0, 0x01, 32768, {{16384, 0}, {16384, 0}}},
        {3, 0x01, 32768, {{16384, 0}, {16384, kContinuation}}},
        {3, 0x81, 40000, {{16384, kShortNotOk}, {16384, kShortNotOk | kContinuation}, {7232, kContinuation}}},
        {USBDEVFS_CAP_NO_PACKET_SIZE_LIM, 0x01, 100000, {{100000, 0}}},
        {USBDEVFS_CAP_BULK_SCATTER_GATHER, 0x81, 100000, {{100000, 0}}},
        {0, 0x81, 512, {{512, 0}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capabilities " << c.capabilities << " length " << c.length);
        // The extra byte keeps the buffer pointer valid for the cases of length 0.
        std::vector<unsigned char> buffer(c.length + 1);
        // The fake's list of submissions grows over all the cases, so each case looks only at what
        // was added after this point.
        const std::size_t before = ops.submitted().size();
        BulkTransfer transfer(fd, c.endpoint, buffer.data(), c.length, c.capabilities, ops);
        transfer.submit();
        const auto submitted = ops.submitted();
        ASSERT_EQ(submitted.size() - before, c.urbs.size());
        for (std::size_t i = 0; i < c.urbs.size(); ++i) {
            const auto& urb = submitted[before + i];
            EXPECT_EQ(urb.bufferLength, c.urbs[i].bufferLength) << "URB " << i;
            EXPECT_EQ(urb.flags, c.urbs[i].flags) << "URB " << i;
            EXPECT_EQ(urb.endpoint, c.endpoint);
            // A split transfer uses consecutive parts of one buffer: URB 2 starts at byte 32768.
            EXPECT_EQ(urb.buffer, buffer.data() + i * (c.urbs.size() > 1 ? 16384 : 0));
            EXPECT_EQ(urb.urb->type, USBDEVFS_URB_TYPE_BULK);
        }
        // The URBs point into this case's buffer, so they are completed and reaped before the
        // buffer and the transfer go out of scope.
        for (std::size_t i = before; i < submitted.size(); ++i) {
            ops.completeLength(submitted[i].urb, 0, submitted[i].bufferLength);
        }
        deliver(ops, fd, transfer);
    }
}

TEST_F(TransferTest, ReportsTheSumOnceAllUrbsCompleted) {
    // One byte over the limit gives two URBs, of 16384 bytes and 1 byte. The first completion
    // alone must neither report nor count as reaped.
    std::vector<unsigned char> buffer(16385);
    BulkTransfer transfer(fd, 0x81, buffer.data(), buffer.size(), 0, ops);
    RecordingCallback callback;
    transfer.registerCallback(&callback);
    transfer.submit();
    const auto urbs = ops.pending();
    ops.completeLength(urbs[0], 0, 16384);
    deliver(ops, fd, transfer);
    EXPECT_TRUE(callback.reports.empty());
    EXPECT_FALSE(transfer.isReaped());
    ops.completeLength(urbs[1], 0, 1);
    deliver(ops, fd, transfer);
    ASSERT_EQ(callback.reports.size(), 1u);
    EXPECT_EQ(callback.reports[0].length, 16385u);
    EXPECT_EQ(callback.reports[0].state, State::Success);
    EXPECT_TRUE(transfer.isReaped());
}

TEST_F(TransferTest, FirstFailureIsReportedOnceAndSticks) {
    std::vector<unsigned char> buffer(3 * 16384);
    BulkTransfer transfer(fd, 0x01, buffer.data(), buffer.size(), 0, ops);
    RecordingCallback callback;
    transfer.registerCallback(&callback);
    transfer.submit();
    const auto urbs = ops.pending();
    ASSERT_EQ(urbs.size(), 3u);
    ops.completeLength(urbs[0], 0, 16384);
    // The second URB fails after 100 bytes. The report is made at that moment with 16384 + 100 =
    // 16484; the success of the third URB adds neither to the length nor a second report, but it
    // is needed for isReaped.
    ops.completeLength(urbs[1], -EPIPE, 100);
    ops.completeLength(urbs[2], 0, 16384);
    deliver(ops, fd, transfer);
    ASSERT_EQ(callback.reports.size(), 1u);
    EXPECT_EQ(callback.reports[0].state, State::Failure);
    EXPECT_EQ(callback.reports[0].length, 16484u);
    EXPECT_TRUE(transfer.isReaped());
}

TEST_F(TransferTest, FailedSubmissionDiscardsAndNamesTheError) {
    std::vector<unsigned char> buffer(32768);
    BulkTransfer transfer(fd, 0x01, buffer.data(), buffer.size(), 0, ops);
    // Lets the first URB through and refuses the second, which leaves the transfer half submitted.
    ops.failSubmission(1, EPIPE);
    try {
        transfer.submit();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("\tfunction: submit\n"));
        EXPECT_THAT(error.what(), HasSubstr("\tmessage: Cannot submit urb: Broken pipe"));
    }
    // The fake records a refused submission too, so both URBs can be inspected.
    const auto submitted = ops.submitted();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(ops.discarded().size(), 2u);  // the submitted one and the refused one
    // With the user context cleared, deliver would pass over these URBs, so a late completion
    // can't reach a transfer whose submit has thrown.
    EXPECT_EQ(submitted[0].urb->usercontext, nullptr);
    EXPECT_EQ(submitted[1].urb->usercontext, nullptr);
    EXPECT_TRUE(ops.pending().empty());
}

// The request type selects the direction through its top bit: 0x40 sends data to the device, 0x80
// reads from it.
LinuxUsb::UsbControlPacket packet(std::uint8_t requestType, std::uint16_t length) {
    return {requestType, 6, 0x0100, 0x0409, length};
}

TEST_F(TransferTest, ControlTransferLimitAndSetupPacket) {
    std::vector<unsigned char> data(4097, 0x5A);
    ControlTransfer largest(fd, packet(0x40, 4096), data.data(), 4096, ops);
    largest.submit();
    const auto urb = ops.submitted().back();
    // The URB holds the 8-byte setup packet followed by the data: 8 + 4096 = 4104.
    EXPECT_EQ(urb.bufferLength, 4104);
    EXPECT_EQ(urb.endpoint, 0);
    EXPECT_EQ(urb.urb->type, USBDEVFS_URB_TYPE_CONTROL);
    const auto* bytes = static_cast<const unsigned char*>(urb.buffer);
    // The 16-bit fields are stored low byte first: 0x0100 as 00 01, 0x0409 as 09 04, and the
    // length 4096, or 0x1000, as 00 10.
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8),
              (std::vector<unsigned char>{0x40, 6, 0x00, 0x01, 0x09, 0x04, 0x00, 0x10}));
    EXPECT_EQ(bytes[8], 0x5A);  // host-to-device data follows the setup packet
    EXPECT_EQ(bytes[4103], 0x5A);
    // The completed length counts the data alone, without the setup packet.
    ops.completeLength(urb.urb, 0, 4096);
    deliver(ops, fd, largest);

    try {
        // The limit is checked in the constructor, so a transfer that is too large never gets as
        // far as submit.
        ControlTransfer tooLarge(fd, packet(0x40, 4097), data.data(), 4097, ops);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("\tfunction: ControlTransfer\n"));
        EXPECT_THAT(error.what(), HasSubstr("\tmessage: Max size of control transfer is 4096b"));
    }
}

TEST_F(TransferTest, ControlReadCopiesOnlyWhatArrivedOnSuccess) {
    struct Case {
        int status;
        std::string sent;
        std::string expected;
        State state;
    };
    const std::string untouched(18, '.');
    // Nine of 18 requested bytes arrive. On success they replace the first nine dots and the rest
    // stays; on failure the caller's buffer keeps all its dots.
    const std::vector<Case> cases = {
        {0, "abcdefghi", "abcdefghi.........", State::Success},
        {-EPIPE, "abcdefghi", untouched, State::Failure},
    };
    for (const Case& c : cases) {
        std::string buffer = untouched;
        ControlTransfer transfer(fd, packet(0x80, 18), buffer.data(), 18, ops);
        RecordingCallback callback;
        transfer.registerCallback(&callback);
        transfer.submit();
        const auto urb = ops.submitted().back();
        // Plays the device's answer by writing behind the 8 setup bytes in the transfer's own
        // buffer.
        std::memcpy(static_cast<unsigned char*>(urb.buffer) + 8, c.sent.data(), c.sent.size());
        ops.completeLength(urb.urb, c.status, static_cast<int>(c.sent.size()));
        deliver(ops, fd, transfer);
        EXPECT_EQ(buffer, c.expected);
        ASSERT_EQ(callback.reports.size(), 1u);
        // The length is reported on failure too, although nothing was copied.
        EXPECT_EQ(callback.reports[0].length, c.sent.size());
        EXPECT_EQ(callback.reports[0].state, c.state);
    }
}

TEST_F(TransferTest, ControlReadAfterItsResultWasDestroyedWritesNothing) {
    auto buffer = std::make_unique<std::string>(18, '.');
    auto transfer = std::make_shared<ControlTransfer>(fd, packet(0x80, 18), buffer->data(), 18, ops);
    auto fixture = std::make_shared<AsyncFixture>();
    auto result = std::make_unique<LinuxAsyncResult>(fixture, transfer);
    result->submit();
    // The order matters: the result goes first, then the buffer, and only then does the URB
    // complete. The shared pointer held here keeps the transfer alive for that late completion.
    result.reset();
    buffer.reset();  // the caller's buffer goes with its result: ASan catches a late copy
    const auto urb = ops.submitted().back();
    ops.completeLength(urb.urb, 0, 18);
    deliver(ops, fd, *transfer);
    EXPECT_TRUE(transfer->isReaped());
}

TEST_F(TransferTest, ResultWaitsForItsOutcome) {
    auto fixture = std::make_shared<AsyncFixture>();
    std::vector<unsigned char> buffer(64);
    auto transfer = std::make_shared<BulkTransfer>(fd, 0x81, buffer.data(), 64, 0, ops);
    LinuxAsyncResult result(fixture, transfer);
    result.submit();
    ops.completeLength(ops.pending()[0], 0, 10);
    deliver(ops, fd, *transfer);
    // The outcome is delivered already, so wait returns at once. A second wait gives the same 10
    // bytes, as the outcome is kept and not used up.
    EXPECT_EQ(result.wait(), 10u);
    EXPECT_EQ(result.wait(), 10u);

    auto failing = std::make_shared<BulkTransfer>(fd, 0x81, buffer.data(), 64, 0, ops);
    LinuxAsyncResult failed(fixture, failing);
    failed.submit();
    ops.completeLength(ops.pending()[0], -EPROTO, 0);
    deliver(ops, fd, *failing);
    // A failure is kept as well: the second wait throws the same error instead of blocking.
    for (int i = 0; i < 2; ++i) {
        try {
            failed.wait();
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("\tfunction: wait\n"));
            EXPECT_THAT(error.what(), HasSubstr("\tmessage: Wait response error"));
        }
    }
}

}  // namespace
}  // namespace KestrovanixUsbLibrary
