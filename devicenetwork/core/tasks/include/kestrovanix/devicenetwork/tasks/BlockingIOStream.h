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
    void destroy() noexcept override;

private:
    struct Storage {
        std::vector<uint8_t> bytes;
        std::vector<Interop::Packet> packets;
    };
    // Under _storageMutex with packets present: the receiving storage becomes the batch.
    void _handOut(std::unique_lock<std::mutex>& lock, std::vector<Interop::Packet>& packets);
    void _releaseWriter();

    std::atomic<bool> _finished{false};
    std::mutex _writerMutex;  // guards _writer; taken before _storageMutex
    Interop::IDataReceiver _writer;
    std::mutex _storageMutex;  // guards _current and _other
    std::condition_variable _received;
    Storage _current;
    Storage _other;  // the last batch handed out; its bytes back the client's data pointers
};

}  // namespace Kestrovanix::DeviceNetwork
