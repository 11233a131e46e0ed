/*
 * Builds the two texts that stand for a device, one for people and one for matching scans, and the
 * UTF-8 conversion that both use for the serial number.
 */
#include "encoders/IUsbDeviceInfo.h"

namespace Kestrovanix::LensEncoderWrapper::Common {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool isCodePoint(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values above 0x10FFFF become U+FFFD, so the output is well-formed UTF-8 for
    // every input.
    if (!isCodePoint(c)) c = replacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string IUsbDeviceInfo::getDeviceIdentifier() const {
    if (serialNumber.empty()) return modelName;
    return modelName + " (S/N: " + narrow(serialNumber) + ")";
}

std::string IUsbDeviceInfo::getStableKey() const {
    // Without a serial number the key ends in a bare "|", so two such units with the same type and
    // ids share one key.
    return std::to_string(static_cast<std::int32_t>(encoderType)) + "|" + std::to_string(vid) + "|" +
           std::to_string(pid) + "|" + narrow(serialNumber);
}

std::string IUsbDeviceInfo::narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) appendUtf8(out, static_cast<char32_t>(c));
    return out;
}

}  // namespace Kestrovanix::LensEncoderWrapper::Common
