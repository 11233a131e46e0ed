#pragma once

#include <optional>

namespace Kestrovanix::LensEncoderWrapper::Common {

// One reading of a lens encoder, owned by whoever asked for it. An encoder that measures one ring
// answers getSingleValue only; one that measures several answers the role getters only. Values
// are raw encoder counts.
class IEncoderState {
public:
    virtual ~IEncoderState() = default;
    virtual std::optional<int> getSingleValue() const = 0;
    virtual std::optional<int> getZoomValue() const = 0;
    virtual std::optional<int> getFocusValue() const = 0;
    virtual std::optional<int> getIrisValue() const = 0;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Common
