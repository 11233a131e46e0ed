#pragma once
// Connection ends for the dump and connection tests: a recording connection that keeps its
// data receiver and can send through it or let it go, a recording receiver, both able to
// refuse; temporary dump files; and a dump read back whole.

#include "connections/ConnectionFilter.h"
#include "connections/KdnUtils.h"
#include "dumps/DumpPlayer.h"
#include "dumps/PacketDump.h"
#include "dumps/PacketDumpWriterFilter.h"

#include <kestrovanix/tracking/KestrovanixCorporateClock.h>
#include <kestrovanix/tracking/TrackingTaskProtocol.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Kestrovanix::TrackingDumpsTest {

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::DeviceNetwork::CotaskPacketFilters;
using InterfaceContract::ExceptionCode;
using InterfaceContract::ObjectPtr;
using Bytes = std::vector<std::uint8_t>;

struct DestructionFlag {
    std::atomic<bool>* flag = nullptr;
    ~DestructionFlag() {
        if (flag != nullptr) flag->store(true);
    }
};

struct Refusal {
    ExceptionCode code = 0;
    std::string message;
    void raiseIfSet() const {
        if (code != 0) throw InterfaceContract::Exception(code, message);
    }
};

struct Received {
    std::uint8_t id;
    Bytes payload;
    friend bool operator==(const Received&, const Received&) = default;
};

// Names of the ends in the order packets reached them.
class Journal {
public:
    void note(const std::string& name) {
        std::lock_guard lock(_mutex);
        _entries.push_back(name);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(_mutex);
        return std::exchange(_entries, {});
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _entries;
};

// A receiver that records (or only counts, for threads) and may refuse.
class RecordingReceiver : public InterfaceContract::Implements<RecordingReceiver, InterfaceContract::InterfacedObject,
                                                               Interop::IDataReceiver> {
public:
    explicit RecordingReceiver(bool keep = true) : _keep(keep) {}
    void packet(const Interop::Packet& packet) {
        refusal.raiseIfSet();
        count.fetch_add(1);
        if (_keep) received.push_back({packet.id, Bytes(packet.data, packet.data + packet.size)});
    }
    std::vector<Received> received;
    std::atomic<int> count{0};
    Refusal refusal;
    DestructionFlag destruction;

private:
    const bool _keep;
};

// A cotask's connection: records what reaches it, keeps its data receiver, sends through it.
class RecordingConnection
    : public InterfaceContract::Implements<RecordingConnection, InterfaceContract::InterfacedObject,
                                           Interop::IConnection> {
public:
    explicit RecordingConnection(std::string name = "", Journal* journal = nullptr, bool keep = true)
        : _name(std::move(name)), _journal(journal), _keep(keep) {}

    void packet(const Interop::Packet& packet) {
        if (_journal != nullptr) _journal->note(_name);
        refusal.raiseIfSet();
        count.fetch_add(1);
        if (_keep) received.push_back({packet.id, Bytes(packet.data, packet.data + packet.size)});
    }
    void setDataReceiver(const Interop::IDataReceiver& receiver) {
        setRefusal.raiseIfSet();
        Interop::IDataReceiver previous = receiver;
        std::lock_guard lock(_mutex);
        std::swap(previous, _receiver);
    }

    // Sends through the held receiver; false when there is none.
    bool send(std::uint8_t id, const Bytes& payload) const {
        const Interop::IDataReceiver target = receiver();
        if (!target) return false;
        target.packet(Interop::Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())});
        return true;
    }
    Interop::IDataReceiver receiver() const {
        std::lock_guard lock(_mutex);
        return _receiver;
    }
    // Lets go of the data receiver, as a finalised connection does.
    void letGo() { setDataReceiver(Interop::IDataReceiver()); }

    std::vector<Received> received;
    std::atomic<int> count{0};
    Refusal refusal;
    Refusal setRefusal;
    DestructionFlag destruction;

private:
    const std::string _name;
    Journal* const _journal;
    const bool _keep;
    mutable std::mutex _mutex;
    Interop::IDataReceiver _receiver;
};

inline Interop::Packet packetOf(std::uint8_t id, const Bytes& payload) {
    return Interop::Packet{id, payload.data(), static_cast<std::uint32_t>(payload.size())};
}

// A file in a folder of this process, removed with the folder when the test ends.
class TemporaryFolder {
public:
    TemporaryFolder() {
        static std::atomic<int> sequence{0};
        _path = std::filesystem::temp_directory_path() /
                ("kx-dumps-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1)));
        std::filesystem::create_directories(_path);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

inline Bytes fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A dump's header with the tracking task id and the given properties.
inline void writeHeader(std::ostream& stream, const std::vector<std::pair<std::string, Bytes>>& properties) {
    PacketDumpWriter writer(stream, false);
    writer.writeTaskId(Tasks::Zyl::Tracking2::Constants::TaskID);
    writer.writePropertyCount(properties.size());
    for (const auto& [name, data] : properties) writer.writeProperty(name, data);
}

struct RecordedPacket {
    std::int64_t time;
    bool direction;
    std::uint8_t id;
    Bytes payload;
};

// Every packet record of a dump, read with the reader after its properties.
inline std::vector<RecordedPacket> readPackets(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    PacketDumpReader reader(file);
    reader.readTaskId();
    const std::uint16_t count = reader.readPropertyCount();
    for (std::uint16_t k = 0; k < count; ++k) {
        const auto header = reader.readPropertyHeader();
        std::string name(header.nameSize, '\0');
        Bytes data(header.dataSize);
        reader.readPropertyName(name.data());
        reader.readPropertyData(data.data());
    }
    std::vector<RecordedPacket> packets;
    while (file.peek() != std::char_traits<char>::eof()) {
        const auto header = reader.readPacketHeader();
        Bytes payload(header.size);
        reader.readPacketData(payload.data());
        packets.push_back({header.time, header.direction, header.id, std::move(payload)});
    }
    return packets;
}

// The code a contract adapter of T returns for an exception that fn throws, with its message.
template <class T, class Fn>
std::pair<ExceptionCode, std::string> remappedFailureOf(Fn fn) {
    try {
        fn();
    } catch (...) {
        const ExceptionCode code = InterfaceContract::handleRemapException(static_cast<T*>(nullptr));
        return {code, InterfaceContract::LifetimeControllerBase::getExceptionContext()};
    }
    return {InterfaceContract::Codes::Ok, ""};
}

}  // namespace Kestrovanix::TrackingDumpsTest
