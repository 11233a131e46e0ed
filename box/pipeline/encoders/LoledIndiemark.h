#pragma once

#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "encoders/HidOps.h"
#include "encoders/ILensEncoder.h"
#include "encoders/IUsbDeviceInfo.h"

namespace Kestrovanix::LensEncoderWrapper::Indiemark {

// A LOLED Indiemark lens encoder on USB HID. Its I/O thread reads the 4-byte input reports
// (camera id and slot, flags, position) and, when the box has asked for a change, writes a
// 5-byte output report (report number 0, then the same layout; 0xFF leaves a byte alone).
class LoledIndiemark : public Common::ILensEncoder {
public:
    // One decoded input report; its single value is the position.
    class State : public Common::IEncoderState {
    public:
        std::optional<int> getSingleValue() const override { return position; }
        std::optional<int> getZoomValue() const override { return std::nullopt; }
        std::optional<int> getFocusValue() const override { return std::nullopt; }
        std::optional<int> getIrisValue() const override { return std::nullopt; }

        std::uint8_t cameraId = 0;
        std::uint8_t encoderSlot = 0;
        bool ledFlashing = false;
        bool zeroBit = false;
        bool blackout = false;
        std::uint16_t position = 0;
        std::uint8_t rawIdSlot = 0;
        std::uint8_t rawFlags = 0;
    };

    LoledIndiemark(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger,
                   HidOps ops = hidapiOps());
    // Moves take the device, the state and the pending changes, never a thread: the source's
    // I/O thread is ended first. The new encoder has no logger; an assigned one keeps its own.
    LoledIndiemark(LoledIndiemark&& other);
    LoledIndiemark& operator=(LoledIndiemark&& other);
    LoledIndiemark(const LoledIndiemark&) = delete;
    LoledIndiemark& operator=(const LoledIndiemark&) = delete;
    ~LoledIndiemark() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override;
    std::unique_ptr<Common::IEncoderState> getLastState() const override;
    std::optional<Common::EncoderValues> getLastValues() const override;
    bool doesProvideMultipleValues() const override;
    std::string getDeviceIdentifier() const override;

    // The hidapi path of the device (the first interface with its serial number, or the first one
    // at all when it has none); empty when none qualifies.
    static std::string resolveHidPath(const Common::IUsbDeviceInfo& info, const HidOps& ops = hidapiOps());
    static void parsePacket(const std::uint8_t* report, State& state);

    // Each change stays pending until the next start, so every later output report repeats it.
    // Camera ids and slots above 15 are dropped.
    void setCameraId(std::uint8_t cameraId);
    void setEncoderSlot(std::uint8_t encoderSlot);
    void setAssignment(std::uint8_t cameraId, std::uint8_t encoderSlot);
    void setLedFlashing(bool on);
    void setBlackout(bool on);
    void setZeroBit(bool on);
    void setPosition(std::uint16_t position);

private:
    using OutputReport = std::array<std::uint8_t, 5>;

    struct Pending {
        std::optional<std::uint8_t> cameraId;
        std::optional<std::uint8_t> encoderSlot;
        std::optional<bool> ledFlashing;
        std::optional<bool> zeroBit;
        std::optional<bool> blackout;
        std::optional<std::uint16_t> position;
    };

    void ioThreadLoop();
    // The output report when one is due now, taking the request with it.
    std::optional<OutputReport> takeDueReport(std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::time_point lastWrite);
    static OutputReport buildOutputReport(const Pending& pending, const State& last);
    template <typename Change>
    void request(Change change);
    void endWorker();
    void takeFrom(LoledIndiemark& other);

    std::shared_ptr<spdlog::logger> _logger;
    // Guards _lastState, _hasState, _pending and _writeRequested; never held during HID I/O.
    mutable std::mutex _mutex;
    HidOps _ops;
    hid_device* _hidDevice = nullptr;
    Common::IUsbDeviceInfo _info;
    std::thread _ioThread;
    std::atomic<bool> _running{false};
    State _lastState;
    bool _hasState = false;
    Pending _pending;
    bool _writeRequested = false;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Indiemark
