#pragma once
// A Canon RF PZA adapter on the master side of a pseudo-terminal: it answers the controller
// command, the initialization check, the lens name request and the zoom, focus and iris requests.
// Switches make it silent, never report initialization complete, precede every answer with an
// unrelated frame, or drip its answers byte by byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PseudoTerminal.h"

namespace Kestrovanix::LensEncoderWrapper::Testing {

class FakeCanonAdapter {
public:
    FakeCanonAdapter() : _thread([this] { serve(); }) {}
    FakeCanonAdapter(const FakeCanonAdapter&) = delete;
    FakeCanonAdapter& operator=(const FakeCanonAdapter&) = delete;
    ~FakeCanonAdapter() { unplug(); }

    const std::string& ttyPath() const { return _pty.slavePath(); }

    std::atomic<bool> silent{false};
    std::atomic<bool> neverInitialized{false};
    std::atomic<bool> unexpectedFrames{false};
    std::atomic<bool> dripped{false};

    // The value answered for subcommand 0xC1 (zoom), 0xC3 (focus) or 0xC5 (iris).
    void setValue(std::uint8_t subcommand, std::uint16_t value) {
        const std::lock_guard lock(_mutex);
        _values[subcommand] = value;
    }
    // Requests received, by their first two bytes, e.g. 0x80C6, 0x86C0, 0xBE80, 0x94C1.
    int requests(std::uint16_t head) const {
        const std::lock_guard lock(_mutex);
        const auto found = _requests.find(head);
        return found == _requests.end() ? 0 : found->second;
    }
    // The same heads in the order they came.
    std::vector<std::uint16_t> requestOrder() const {
        const std::lock_guard lock(_mutex);
        return _order;
    }
    // The tty goes away.
    void unplug() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        _pty.closeMaster();
    }

private:
    void serve() {
        std::string pending;
        while (!_stop) {
            pending += _pty.read(std::chrono::milliseconds(10));
            for (auto end = pending.find('\xBF'); end != std::string::npos; end = pending.find('\xBF')) {
                answer(pending.substr(0, end + 1));
                pending.erase(0, end + 1);
            }
        }
    }

    void answer(const std::string& request) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(request[i]); };
        const std::uint16_t head = request.size() >= 2 ? static_cast<std::uint16_t>(byte(0) << 8 | byte(1)) : 0;
        {
            const std::lock_guard lock(_mutex);
            ++_requests[head];
            _order.push_back(head);
        }
        if (silent) return;
        if (head == 0x86C0 && neverInitialized) return;
        if (unexpectedFrames) send(std::string("\x94\xC7\x01\x02\x03\xBF", 6));
        if (head == 0x80C6) send("\x80\xC6\xBF");
        if (head == 0x86C0) send(std::string("\x86\xC0\x00\x00\x00\xBF", 6));
        if (head == 0xBE80) send(std::string("\xBE\x80\x81\x00\x00\x04\x00\x41\x01\x42\xBF", 11));
        if (request.size() == 3 && byte(0) == 0x94) send(typeB(byte(1), value(byte(1))));
    }

    std::uint16_t value(std::uint8_t subcommand) const {
        const std::lock_guard lock(_mutex);
        const auto found = _values.find(subcommand);
        return found == _values.end() ? 0 : found->second;
    }

    static std::string typeB(std::uint8_t subcommand, std::uint16_t v) {
        return {'\x94',
                static_cast<char>(subcommand),
                static_cast<char>((v >> 14) & 0x03),
                static_cast<char>((v >> 7) & 0x7F),
                static_cast<char>(v & 0x7F),
                '\xBF'};
    }

    void send(const std::string& frame) {
        if (!dripped) return _pty.write(frame);
        for (char c : frame) {
            _pty.write(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    PseudoTerminal _pty;
    mutable std::mutex _mutex;  // guards _values, _requests and _order
    std::map<std::uint8_t, std::uint16_t> _values;
    std::map<std::uint16_t, int> _requests;
    std::vector<std::uint16_t> _order;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Testing
