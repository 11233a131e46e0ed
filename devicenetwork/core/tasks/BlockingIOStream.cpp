#include <kestrovanix/devicenetwork/tasks/BlockingIOStream.h>

#include <kestrovanix/devicenetwork/core/Log.h>

namespace Kestrovanix::DeviceNetwork {

void BlockingIOStream::setWriter(Interop::IDataReceiver writer) {
    Interop::IDataReceiver previous;
    std::lock_guard lock(writerMutex_);
    previous = std::exchange(writer_, std::move(writer));
}

void BlockingIOStream::packet(const Interop::Packet& packet) {
    {
        std::lock_guard lock(storageMutex_);
        if (packet.size > 0) current_.bytes.insert(current_.bytes.end(), packet.data, packet.data + packet.size);
        current_.packets.push_back({packet.id, nullptr, packet.size});
    }
    received_.notify_one();
}

void BlockingIOStream::handOut_(std::unique_lock<std::mutex>& lock, std::vector<Interop::Packet>& packets) {
    std::swap(current_, other_);
    size_t offset = 0;
    for (auto& record : other_.packets) {
        if (record.size > 0) record.data = other_.bytes.data() + offset;
        offset += record.size;
    }
    current_.bytes.clear();
    current_.packets.clear();
    lock.unlock();
    packets.assign(other_.packets.begin(), other_.packets.end());
}

void BlockingIOStream::getPackets(std::vector<Interop::Packet>& packets) {
    std::unique_lock lock(storageMutex_);
    received_.wait(lock, [this] { return !current_.packets.empty() || finished_.load(); });
    if (current_.packets.empty()) {
        packets.clear();
        return;
    }
    handOut_(lock, packets);
}

void BlockingIOStream::getAvailablePackets(InterfaceContract::LongBool& finished,
                                           std::vector<Interop::Packet>& packets) {
    std::unique_lock lock(storageMutex_);
    if (current_.packets.empty()) {
        finished = finished_.load();
        packets.clear();
        return;
    }
    finished = false;
    handOut_(lock, packets);
}

void BlockingIOStream::writePacket(const Interop::Packet& packet, InterfaceContract::LongBool& ok) {
    Interop::IDataReceiver writer;
    {
        std::lock_guard lock(writerMutex_);
        writer = writer_;
    }
    if (!writer) {
        ok = false;
        return;
    }
    void* raw = writer.raw();
    // The code only decides ok: the reason is not passed on.
    ok = static_cast<Interop::IDataReceiver::VMT*>(raw)->table->packet(raw, packet) == InterfaceContract::Codes::Ok;
}

void BlockingIOStream::releaseWriter_() {
    Interop::IDataReceiver writer;
    std::lock_guard lock(writerMutex_);
    writer = std::move(writer_);
}

void BlockingIOStream::partialDestroy(int domain) {
    auto log = Log::getLogger();
    log->info("BlockingIOStream: partialDestroy({})", domain);
    if (domain == 0) {
        releaseWriter_();
        return;
    }
    Interop::IDataReceiver writer;
    std::lock_guard writerLock(writerMutex_);
    log->info("BlockingIOStream: onTaskFinished(), this = {}", static_cast<const void*>(this));
    {
        std::lock_guard lock(storageMutex_);
        finished_.store(true);
        log->info("_taskFinished: {}", true);
    }
    received_.notify_one();
    writer = std::move(writer_);
}

void BlockingIOStream::destroy() {
    Log::getLogger()->info("destroy");
    releaseWriter_();
    InterfaceContract::LifetimeControllerBase::destroy();
}

}  // namespace Kestrovanix::DeviceNetwork
