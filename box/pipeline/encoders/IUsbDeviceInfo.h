#pragma once

#include <cstdint>
#include <string>

namespace Kestrovanix::LensEncoderWrapper::Common {

enum class EncoderType : std::int32_t { None = 0, Indiemark = 1, ProMark = 2, CanonRfPza = 3 };
enum class TransportType : std::int32_t { None = 0, Hid = 1, Serial = 2 };

// A lens encoder found on USB. Discovery never changes a record it has handed out, so threads may
// share one; encoders keep their own copy.
class IUsbDeviceInfo {
public:
    IUsbDeviceInfo() = default;
    IUsbDeviceInfo(const IUsbDeviceInfo&) = default;
    IUsbDeviceInfo& operator=(const IUsbDeviceInfo&) = default;
    virtual ~IUsbDeviceInfo() = default;

    // What users see and store in the settings: the model name, with " (S/N: serial)" when the
    // device has a serial number.
    std::string getDeviceIdentifier() const;
    // Recognises a device from one scan to the next: "type|vid|pid|serial" in decimal.
    std::string getStableKey() const;
    // UTF-8 of a wide string holding one code point per character.
    static std::string narrow(const std::wstring& text);

    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
    std::wstring manufacturer;
    std::wstring product;
    std::wstring serialNumber;
    EncoderType encoderType = EncoderType::None;
    TransportType transportType = TransportType::None;
    std::string modelName;
    // "/dev/" and the serial port's name; empty for HID encoders and when no port was found.
    std::string ttyPath;
};

}  // namespace Kestrovanix::LensEncoderWrapper::Common
