#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "encoders/UsbSysfs.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

class LinuxTtyLocator {
public:
    // The "/dev/" path of the first tty below a USB device folder with these ids (the attribute
    // files compare without regard to case); no serial number test. No value when none is found.
    static std::optional<std::string> findCanonTty(std::uint16_t vendorId, std::uint16_t productId,
                                                   const std::filesystem::path& sysfsRoot = Common::usbSysfsRoot);
};

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
