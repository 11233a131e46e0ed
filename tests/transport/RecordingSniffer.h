#pragma once
// A client's sniffer: records every call as text, installed for the life of the object.

#include <kestrovanix/devicenetwork/Sniffer.h>
#include <kestrovanix/devicenetwork/core/TrafficCallback.h>

#include <mutex>
#include <string>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

class RecordingSniffer final
    : public InterfaceContract::Implements<RecordingSniffer, InterfaceContract::InterfacedObject, Sniffer::ISniffer> {
public:
    struct Event {
        std::string kind;  // "connect", "receive", "transmit", "disconnect"
        uint32_t link = 0;
        std::string bytes;  // the path for "connect"
    };

    void onConnect(std::string_view path, uint32_t link) { add({"connect", link, std::string(path)}); }
    void onDisconnect(uint32_t link) { add({"disconnect", link, {}}); }
    void onReceive(uint32_t link, std::span<const uint8_t> bytes) { add({"receive", link, text(bytes)}); }
    void onTransmit(uint32_t link, std::span<const uint8_t> bytes) { add({"transmit", link, text(bytes)}); }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events(const std::string& kind) const {
        std::vector<Event> matching;
        for (const Event& event : events())
            if (event.kind == kind) matching.push_back(event);
        return matching;
    }

private:
    static std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
    void add(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Installs a fresh recording sniffer in the process-wide slot; uninstalls it at the end.
class SnifferScope {
public:
    SnifferScope() : sniffer_(InterfaceContract::ObjectPtr<RecordingSniffer>::create()) {
        TrafficCallback::getInstance().setSniffer(sniffer_.as<Sniffer::ISniffer>());
    }
    ~SnifferScope() { TrafficCallback::getInstance().setSniffer(Sniffer::ISniffer()); }
    RecordingSniffer& operator*() const { return *sniffer_; }
    RecordingSniffer* operator->() const { return sniffer_.get(); }

private:
    InterfaceContract::ObjectPtr<RecordingSniffer> sniffer_;
};

}  // namespace Kestrovanix::DeviceNetwork::Test
