#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "encoders/CanonRfPzaClient.h"
#include "encoders/ILensEncoder.h"
#include "encoders/IUsbDeviceInfo.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

// The Canon RF PZA adapter as a lens encoder with three values (zoom, focus, iris). It runs while
// the client's session is alive.
class CanonRfPzaEncoder : public Common::ILensEncoder {
public:
    // One snapshot of the client's record.
    class State : public Common::IEncoderState {
    public:
        explicit State(LensData data) : _data(std::move(data)) {}
        std::optional<int> getSingleValue() const override { return std::nullopt; }
        std::optional<int> getZoomValue() const override { return _data.zoomFollow; }
        std::optional<int> getFocusValue() const override { return _data.focusFollow; }
        std::optional<int> getIrisValue() const override { return _data.irisFollowRaw; }

    private:
        LensData _data;
    };

    CanonRfPzaEncoder(const Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger,
                      CanonRfPzaTimings timings = {});
    CanonRfPzaEncoder(const CanonRfPzaEncoder&) = delete;
    CanonRfPzaEncoder& operator=(const CanonRfPzaEncoder&) = delete;
    ~CanonRfPzaEncoder() override = default;

    bool start() override;
    void stop() override;
    bool isRunning() const override;
    std::unique_ptr<Common::IEncoderState> getLastState() const override;
    bool doesProvideMultipleValues() const override;
    std::string getDeviceIdentifier() const override;

private:
    std::shared_ptr<spdlog::logger> _logger;
    Common::IUsbDeviceInfo _info;
    CanonRfPzaClient _client;
};

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
