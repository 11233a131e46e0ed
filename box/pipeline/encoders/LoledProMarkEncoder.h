#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "encoders/ILensEncoder.h"
#include "encoders/IUsbDeviceInfo.h"

namespace Kestrovanix::LensEncoderWrapper::LoledProMark {

// A LOLED ProMark lens encoder: a USB serial port on which the encoder sends its position as lines
// of ASCII decimal text ("-42\n"; carriage returns are ignored). The box only reads the port.
class LoledProMarkEncoder : public Common::ILensEncoder {
public:
    LoledProMarkEncoder(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger);
    LoledProMarkEncoder(const LoledProMarkEncoder&) = delete;
    LoledProMarkEncoder& operator=(const LoledProMarkEncoder&) = delete;
    ~LoledProMarkEncoder() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override;
    std::unique_ptr<Common::IEncoderState> getLastState() const override;
    std::optional<Common::EncoderValues> getLastValues() const override;
    bool doesProvideMultipleValues() const override;
    std::string getDeviceIdentifier() const override;

private:
    bool openSerial();
    void closeSerial();
    // One poll period of waiting for one byte; false on a time-out and when the device is gone
    // (which also clears _running).
    bool readByte(char& c);
    void handleLine(const std::string& line);
    void threadMain();

    std::shared_ptr<spdlog::logger> _logger;
    Common::IUsbDeviceInfo _info;
    std::thread _readerThread;
    // The reader thread's only stop signal; while set, _fd is open.
    std::atomic<bool> _running{false};
    // Guards _hasValue and _value; never held while polling or reading.
    mutable std::mutex _mutex;
    bool _hasValue = false;
    std::int32_t _value = 0;
    int _fd = -1;
};

}  // namespace Kestrovanix::LensEncoderWrapper::LoledProMark
