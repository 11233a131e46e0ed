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
    // One snapshot of the client's follow values.
    class State : public Common::IEncoderState {
    public:
        explicit State(const LensFollow& follow) : _follow(follow) {}
        std::optional<int> getSingleValue() const override { return std::nullopt; }
        std::optional<int> getZoomValue() const override { return _follow.zoomFollow; }
        std::optional<int> getFocusValue() const override { return _follow.focusFollow; }
        std::optional<int> getIrisValue() const override { return _follow.irisFollowRaw; }

    private:
        LensFollow _follow;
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
    std::optional<Common::EncoderValues> getLastValues() const override;
    bool doesProvideMultipleValues() const override;
    std::string getDeviceIdentifier() const override;

private:
    // The client's values while it has any to give.
    std::optional<LensFollow> lastFollow() const;

    std::shared_ptr<spdlog::logger> _logger;
    Common::IUsbDeviceInfo _info;
    CanonRfPzaClient _client;
};

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
