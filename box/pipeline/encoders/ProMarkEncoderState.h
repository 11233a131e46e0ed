#pragma once

#include <cstdint>

#include "encoders/IEncoderState.h"

namespace Kestrovanix::LensEncoderWrapper::LoledProMark {

// One ProMark reading: the last value it sent, as its single value.
class ProMarkEncoderState : public Common::IEncoderState {
public:
    explicit ProMarkEncoderState(std::int32_t value) : _value(value) {}

    std::optional<int> getSingleValue() const override { return _value; }
    std::optional<int> getZoomValue() const override { return std::nullopt; }
    std::optional<int> getFocusValue() const override { return std::nullopt; }
    std::optional<int> getIrisValue() const override { return std::nullopt; }

private:
    std::int32_t _value;
};

}  // namespace Kestrovanix::LensEncoderWrapper::LoledProMark
