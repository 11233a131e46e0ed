/*
 * Passes packets from a receiving thread to a reader through two buffers, and passes the client's
 * packets on to a writer. Incoming packets gather in _current; a read swaps it with _other and
 * hands out pointers into _other, which hold only until the next read that returns packets. This
 * needs a single reader at a time. Ending the stream wakes the reader, which still gets what was
 * stored before it sees the end.
 */
#include <kestrovanix/devicenetwork/tasks/BlockingIOStream.h>

#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/core/Log.h>

namespace Kestrovanix::DeviceNetwork {

void BlockingIOStream::setWriter(Interop::IDataReceiver writer) {
    Threading::releaseAfterUnlock(_writerMutex, _writer, std::move(writer));
}

void BlockingIOStream::packet(const Interop::Packet& packet) {
    {
        std::lock_guard lock(_storageMutex);
        if (packet.size > 0) _current.bytes.insert(_current.bytes.end(), packet.data, packet.data + packet.size);
        // The data pointer stays null until _handOut, because a later insert may move the bytes. A
        // packet of size 0 gets a record too, and so still reaches the reader.
        _current.packets.push_back({packet.id, nullptr, packet.size});
    }
    _received.notify_one();
}

void BlockingIOStream::_handOut(std::unique_lock<std::mutex>& lock, std::vector<Interop::Packet>& packets) {
    std::swap(_current, _other);
    size_t offset = 0;
    for (auto& record : _other.packets) {
        // Sizes 3, 0 and 5 give offset 0, a null pointer and offset 3.
        if (record.size > 0) record.data = _other.bytes.data() + offset;
        offset += record.size;
    }
    _current.bytes.clear();
    _current.packets.clear();
    // packet() touches only _current, so the copy from _other can run without holding up the
    // receiving thread.
    lock.unlock();
    packets.assign(_other.packets.begin(), _other.packets.end());
}

void BlockingIOStream::getPackets(std::vector<Interop::Packet>& packets) {
    std::unique_lock lock(_storageMutex);
    _received.wait(lock, [this] { return !_current.packets.empty() || _finished.load(); });
    // Woken with nothing stored means the stream has finished: an empty result is the reader's
    // sign of the end.
    if (_current.packets.empty()) {
        packets.clear();
        return;
    }
    _handOut(lock, packets);
}

void BlockingIOStream::getAvailablePackets(InterfaceContract::LongBool& finished,
                                           std::vector<Interop::Packet>& packets) {
    std::unique_lock lock(_storageMutex);
    if (_current.packets.empty()) {
        finished = _finished.load();
        packets.clear();
        return;
    }
    // Stays false while packets are handed out, even after the end; the next call that finds
    // nothing reports it.
    finished = false;
    _handOut(lock, packets);
}

void BlockingIOStream::writePacket(const Interop::Packet& packet, InterfaceContract::LongBool& ok) {
    Interop::IDataReceiver writer;
    {
        std::lock_guard lock(_writerMutex);
        // The copy keeps the writer alive through the call below, which runs unlocked so that a
        // slow write does not block setWriter or partialDestroy.
        writer = _writer;
    }
    if (!writer) {
        ok = false;
        return;
    }
    void* raw = writer.raw();
    // The code only decides ok: the reason is not passed on.
    ok = static_cast<Interop::IDataReceiver::VMT*>(raw)->table->packet(raw, packet) == InterfaceContract::Codes::Ok;
}

void BlockingIOStream::_releaseWriter() {
    Threading::releaseAfterUnlock(_writerMutex, _writer);
}

void BlockingIOStream::partialDestroy(int domain) {
    auto log = Log::getLogger();
    log->info("BlockingIOStream: partialDestroy({})", domain);
    // Domain 0 gives up only the writer, and reads go on; any other value also ends the stream.
    if (domain == 0) {
        _releaseWriter();
        return;
    }
    // Release after unlock (Threading::releaseAfterUnlock), with the end of the stream under
    // the same lock: writer is declared before the lock, so the task's write path goes after it.
    Interop::IDataReceiver writer;
    std::lock_guard writerLock(_writerMutex);
    log->info("BlockingIOStream: onTaskFinished(), this = {}", static_cast<const void*>(this));
    {
        // Taken inside _writerMutex, an order to keep. Setting the flag under the reader's mutex
        // keeps it from falling between the reader's check and its wait, which would lose the
        // wake-up.
        std::lock_guard lock(_storageMutex);
        _finished.store(true);
        log->info("_taskFinished: {}", true);
    }
    _received.notify_one();
    writer = std::move(_writer);
}

void BlockingIOStream::destroy() noexcept {
    try {
        Log::getLogger()->info("destroy");
        _releaseWriter();
    } catch (const std::exception& error) {
        // Released all the same: the writer goes with the object.
        Log::getLogger()->error("BlockingIOStream: destroy. Error {}", error.what());
    }
    InterfaceContract::LifetimeControllerBase::destroy();
}

}  // namespace Kestrovanix::DeviceNetwork
