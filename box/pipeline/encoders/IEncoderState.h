#pragma once

#include <optional>

namespace Kestrovanix::LensEncoderWrapper::Common {

// The values of one reading, held by value: reading them on every sample allocates nothing. As
// with IEncoderState, a one-ring encoder fills single only, a multi-ring one the role values only.
struct EncoderValues {
    std::optional<int> single;
    std::optional<int> zoom;
    std::optional<int> focus;
    std::optional<int> iris;

    bool operator==(const EncoderValues&) const = default;
};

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
