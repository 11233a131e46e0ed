/*
 * Keeps the traffic that links report so that tests can examine it afterwards. Each sniffer call
 * becomes an event appended under a mutex, and readers get copies. SnifferScope controls the
 * installation; since the slot is shared by the process, a second scope alive at the same time
 * would displace the first.
 */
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

    // The path and bytes arrive as views, so every handler stores its own copy.
    void onConnect(std::string_view path, uint32_t link) { add({"connect", link, std::string(path)}); }
    void onDisconnect(uint32_t link) { add({"disconnect", link, {}}); }
    void onReceive(uint32_t link, std::span<const uint8_t> bytes) { add({"receive", link, text(bytes)}); }
    void onTransmit(uint32_t link, std::span<const uint8_t> bytes) { add({"transmit", link, text(bytes)}); }

    std::vector<Event> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    // Filters a snapshot in order of arrival. It must not take the mutex itself, because events()
    // locks it.
    std::vector<Event> events(const std::string& kind) const {
        std::vector<Event> matching;
        for (const Event& event : events())
            if (event.kind == kind) matching.push_back(event);
        return matching;
    }

private:
    static std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
    void add(Event event) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
    }

    mutable std::mutex _mutex;
    std::vector<Event> _events;
};

// Installs a fresh recording sniffer in the process-wide slot; uninstalls it at the end.
class SnifferScope {
public:
    SnifferScope() : _sniffer(InterfaceContract::ObjectPtr<RecordingSniffer>::create()) {
        TrafficCallback::getInstance().setSniffer(_sniffer.as<Sniffer::ISniffer>());
    }
    // Runs before the _sniffer member is destroyed, so the slot is emptied while this scope still
    // holds its reference.
    ~SnifferScope() { TrafficCallback::getInstance().setSniffer(Sniffer::ISniffer()); }
    RecordingSniffer& operator*() const { return *_sniffer; }
    RecordingSniffer* operator->() const { return _sniffer.get(); }

private:
    InterfaceContract::ObjectPtr<RecordingSniffer> _sniffer;
};

}  // namespace Kestrovanix::DeviceNetwork::Test
