/*
 * Adapts the serial client to the lens encoder interface. The device description is checked
 * whenever start is called, the session itself lives in the client, and reads take a new copy of
 * the client's follow values. Both read methods go through the same test for usable data, so they
 * apply one rule for when there is nothing to report. No reading is cached here.
 */
#include "encoders/CanonRfPzaEncoder.h"

#include "encoders/EncoderLog.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

using Common::logTo;

CanonRfPzaEncoder::CanonRfPzaEncoder(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger,
                                     CanonRfPzaTimings timings)
    : _logger(std::move(logger)), _info(info), _client(timings) {}

// Refuses a device that is not serial or has no path before the client is touched, so these
// failures leave the client as it was.
bool CanonRfPzaEncoder::start() {
    if (_info.transportType != Common::TransportType::Serial) {
        logTo(_logger, spdlog::level::err,
              "Device {} has unsupported transport type and cannot be used as Canon RF PZA encoder",
              getDeviceIdentifier());
        return false;
    }
    if (_info.ttyPath.empty()) {
        logTo(_logger, spdlog::level::err, "Device {} has empty ttyPath and cannot be used as Canon RF PZA encoder",
              getDeviceIdentifier());
        return false;
    }
    return _client.start(_info.ttyPath);
}

void CanonRfPzaEncoder::stop() {
    _client.stop();
}

bool CanonRfPzaEncoder::isRunning() const {
    return _client.isSessionAlive();
}

std::optional<LensFollow> CanonRfPzaEncoder::lastFollow() const {
    const LensFollow follow = _client.getLensFollow();
    // One of the four is enough: a connected client without values still yields a snapshot, and so
    // does a value that remains while connected is false.
    if (follow.connected || follow.zoomFollow || follow.focusFollow || follow.irisFollowRaw) return follow;
    return std::nullopt;
}

std::unique_ptr<Common::IEncoderState> CanonRfPzaEncoder::getLastState() const {
    if (const std::optional<LensFollow> follow = lastFollow()) return std::make_unique<State>(*follow);
    logTo(_logger, spdlog::level::warn, "Device {} is not connected or has no valid data", getDeviceIdentifier());
    return nullptr;
}

// Draws on the same source as getLastState, but builds no heap object and logs no warning when
// data is missing, which suits frequent polling.
std::optional<Common::EncoderValues> CanonRfPzaEncoder::getLastValues() const {
    const std::optional<LensFollow> follow = lastFollow();
    if (!follow) return std::nullopt;
    Common::EncoderValues values;
    values.zoom = follow->zoomFollow;
    values.focus = follow->focusFollow;
    values.iris = follow->irisFollowRaw;
    return values;
}

bool CanonRfPzaEncoder::doesProvideMultipleValues() const {
    return true;
}

std::string CanonRfPzaEncoder::getDeviceIdentifier() const {
    return _info.getDeviceIdentifier();
}

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
