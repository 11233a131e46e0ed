#pragma once

#include <hidapi/hidapi.h>

#include <cstddef>
#include <functional>

namespace Kestrovanix::LensEncoderWrapper::Indiemark {

// The hidapi calls, in one table so that tests can put a fake device behind them. The encoders use
// the device calls; initialising and shutting down the library is the encoder manager's business.
struct HidOps {
    std::function<hid_device_info*(unsigned short vendorId, unsigned short productId)> enumerate;
    std::function<void(hid_device_info*)> freeEnumeration;
    std::function<hid_device*(const char* path)> openPath;
    std::function<int(hid_device*, unsigned char* data, std::size_t length, int milliseconds)> readTimeout;
    std::function<int(hid_device*, const unsigned char* data, std::size_t length)> write;
    std::function<const wchar_t*(hid_device*)> error;
    std::function<void(hid_device*)> close;
    std::function<int()> init;
    std::function<int()> exit;
};

// hidapi itself (its hidraw back end).
const HidOps& hidapiOps();

}  // namespace Kestrovanix::LensEncoderWrapper::Indiemark
