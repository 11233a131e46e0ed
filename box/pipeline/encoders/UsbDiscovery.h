#pragma once
// Finding the lens encoders attached over USB. Every call stands alone (its own libusb context),
// so several threads may call at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoders/IUsbDeviceInfo.h"
#include "encoders/UsbSysfs.h"

namespace Kestrovanix::LensEncoderWrapper::Common {

// One supported encoder model, by its USB ids.
struct EncoderModel {
    std::uint16_t vid;
    std::uint16_t pid;
    const char* modelName;
    EncoderType encoderType;
    TransportType transportType;
};

// The model of a vendor and product id pair; no value for a device that is no lens encoder.
std::optional<EncoderModel> findEncoderModel(std::uint16_t vid, std::uint16_t pid);

// One record per attached supported encoder, sorted by stable key, each key once; empty when
// libusb fails. Every attached device is opened to read its descriptors: one that cannot be
// opened is left out. Serial encoders get the port found below sysfsRoot.
std::vector<std::shared_ptr<IUsbDeviceInfo>> enumerateUsbDevices(const std::filesystem::path& sysfsRoot = usbSysfsRoot);

// Sorts by stable key, comparing the key texts (so "1|11914|..." comes before "1|1204|..."), and
// keeps one record of each key.
void orderByStableKey(std::vector<std::shared_ptr<IUsbDeviceInfo>>& records);

// The "/dev/" path of a serial encoder's port: the first device folder with the record's ids
// (and serial number, when it has one) that holds a port.
std::optional<std::string> resolveTtyPath(const IUsbDeviceInfo& info,
                                          const std::filesystem::path& sysfsRoot = usbSysfsRoot);

// True when the path names an existing entry, following symbolic links; false for an empty text
// and on any error.
bool isTtyPathValid(const std::string& path);

}  // namespace Kestrovanix::LensEncoderWrapper::Common
