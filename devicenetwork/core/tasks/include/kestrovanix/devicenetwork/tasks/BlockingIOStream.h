#pragma once
// Runs a task for a client without a receiver of its own: device packets are stored in
// arrival order and handed out in batches; host packets go to the task's write path.
// Domain 0: the client's ISynchronousConnection; domain 1: the task's IDataReceiver.

#include <kestrovanix/devicenetwork/ISynchronousConnection.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class BlockingIOStream
    : public InterfaceContract::Implements<BlockingIOStream, InterfaceContract::LifeTimeController<0>,
                                           ISynchronousConnection>,
      public InterfaceContract::Implements<BlockingIOStream, InterfaceContract::LifeTimeController<1>,
                                           Interop::IDataReceiver> {
public:
    BlockingIOStream() = default;

    // The task's write path, once the task has started.
    void setWriter(Interop::IDataReceiver writer);

    // Device to host, on the link's read thread.
    void packet(const Interop::Packet& packet);

    void getPackets(std::vector<Interop::Packet>& packets);
    void getAvailablePackets(InterfaceContract::LongBool& finished, std::vector<Interop::Packet>& packets);
    void writePacket(const Interop::Packet& packet, InterfaceContract::LongBool& ok);

    void partialDestroy(int domain) override;
    void destroy() override;

private:
    struct Storage {
        std::vector<uint8_t> bytes;
        std::vector<Interop::Packet> packets;
    };
    // Under storageMutex_ with packets present: the receiving storage becomes the batch.
    void handOut_(std::unique_lock<std::mutex>& lock, std::vector<Interop::Packet>& packets);
    void releaseWriter_();

    std::atomic<bool> finished_{false};
    std::mutex writerMutex_;  // guards writer_; taken before storageMutex_
    Interop::IDataReceiver writer_;
    std::mutex storageMutex_;  // guards current_ and other_
    std::condition_variable received_;
    Storage current_;
    Storage other_;  // the last batch handed out; its bytes back the client's data pointers
};

}  // namespace Kestrovanix::DeviceNetwork
