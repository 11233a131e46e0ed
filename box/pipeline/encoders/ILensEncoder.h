#pragma once

#include <memory>
#include <optional>
#include <string>

#include "encoders/IEncoderState.h"

namespace Kestrovanix::LensEncoderWrapper::Common {

// One encoder bound to one USB device, running a worker of its own once started. Destroying it
// stops it and releases its device.
class ILensEncoder {
public:
    virtual ~ILensEncoder() = default;
    // Opens the device and starts the worker; true when the encoder runs.
    virtual bool start() = 0;
    // Stops the worker and joins it.
    virtual void stop() = 0;
    // False once the encoder has stopped for good, e.g. after its device went away.
    virtual bool isRunning() const = 0;
    // The latest reading, null while there is none.
    virtual std::unique_ptr<IEncoderState> getLastState() const = 0;
    // The same reading's values, without allocating and without waiting for device I/O: the
    // sender reads them for every packet. Empty while there is none.
    virtual std::optional<EncoderValues> getLastValues() const = 0;
    // True for an encoder that answers the role getters of its readings.
    virtual bool doesProvideMultipleValues() const = 0;
    virtual std::string getDeviceIdentifier() const = 0;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Common
