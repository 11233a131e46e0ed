/*
 * Finds a serial port by USB ids: both ids become text once, and the sysfs search gets a test that
 * compares them with a device folder's idVendor and idProduct files.
 */
#include "encoders/LinuxTtyLocator.h"

#include <algorithm>
#include <cctype>

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

namespace {

std::optional<std::string> lowercaseAttribute(const std::filesystem::path& file) {
    auto text = Common::readTextFile(file);
    if (text) {
        std::transform(text->begin(), text->end(), text->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // An empty optional never equals a string, so a folder without a readable id does not match.
    return text;
}

}  // namespace

std::optional<std::string> LinuxTtyLocator::findCanonTty(std::uint16_t vendorId, std::uint16_t productId,
                                                         const std::filesystem::path& sysfsRoot) {
    const std::string vendor = Common::usbIdText(vendorId);
    const std::string product = Common::usbIdText(productId);
    return Common::findUsbTty(sysfsRoot, [&](const std::filesystem::path& device) {
        return lowercaseAttribute(device / "idVendor") == vendor && lowercaseAttribute(device / "idProduct") == product;
    });
}

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza
