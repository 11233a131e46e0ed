/*
 * Compares the attached USB devices with a table of known id pairs and builds one record for each
 * match. enumerateUsbDevices passes each libusb device to describe, which returns null for those
 * to leave out, and then sorts the records and drops repeats. libusb does not tell which tty
 * belongs to a device, so serial models are looked up a second time in sysfs, by the same ids and
 * serial number.
 */
#include "encoders/UsbDiscovery.h"

#include <libusb.h>

#include <algorithm>
#include <array>

namespace Kestrovanix::LensEncoderWrapper::Common {

namespace fs = std::filesystem;

namespace {

// The array size must equal the number of rows: a larger size would add zeroed entries that match
// the ids 0 and 0. The names are string literals, so copies of a row may keep the pointer.
constexpr std::array<EncoderModel, 5> models{{
    {0x04B4, 0x8051, "Indiemark 1", EncoderType::Indiemark, TransportType::Hid},
    {0x2E8A, 0xF00A, "Indiemark 2", EncoderType::Indiemark, TransportType::Hid},
    {0x239A, 0xCAFE, "Indiemark 3", EncoderType::Indiemark, TransportType::Hid},
    {0x0483, 0x5740, "Loled Promark", EncoderType::ProMark, TransportType::Serial},
    {0x04A9, 0x331B, "Canon RF PZA", EncoderType::CanonRfPza, TransportType::Serial},
}};

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
// The 1 also drops the list's reference on each device; an open handle holds a reference of its
// own.
struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

// One wide character per byte, each byte taken as a value 0 to 255.
std::wstring widen(const char* text) {
    std::wstring out;
    // As unsigned char the byte 0xE9 becomes 233; through a signed char it would turn negative
    // before widening.
    for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) out.push_back(*c);
    return out;
}

// Index 0 is how USB says that a device has no such string. A failed read gives an empty text too,
// so a missing name or serial number does not cost the device its record.
std::wstring readString(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return {};
    std::array<unsigned char, 256> buffer{};
    const int length = libusb_get_string_descriptor_ascii(handle, index, buffer.data(), buffer.size());
    return length > 0 ? widen(reinterpret_cast<const char*>(buffer.data())) : std::wstring();
}

std::shared_ptr<IUsbDeviceInfo> describe(libusb_device* device, const fs::path& sysfsRoot) {
    libusb_device_handle* opened = nullptr;
    if (libusb_open(device, &opened) != 0 || opened == nullptr) return nullptr;
    // Owns the handle from here on, so each early return below closes the device.
    const Handle handle(opened);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return nullptr;

    auto record = std::make_shared<IUsbDeviceInfo>();
    record->vid = descriptor.idVendor;
    record->pid = descriptor.idProduct;
    record->busNumber = libusb_get_bus_number(device);
    record->deviceAddress = libusb_get_device_address(device);
    record->manufacturer = readString(handle.get(), descriptor.iManufacturer);
    record->product = readString(handle.get(), descriptor.iProduct);
    record->serialNumber = readString(handle.get(), descriptor.iSerialNumber);

    // The ids are checked only after the strings are read, so unsupported devices are opened and
    // queried as well.
    const auto model = findEncoderModel(record->vid, record->pid);
    if (!model) return nullptr;
    record->modelName = model->modelName;
    record->encoderType = model->encoderType;
    record->transportType = model->transportType;
    if (record->transportType == TransportType::Serial) {
        // A serial encoder whose port is not found is still listed; its encoder refuses to start.
        if (auto tty = resolveTtyPath(*record, sysfsRoot)) record->ttyPath = *tty;
    }
    return record;
}

// A missing attribute file counts as no match. The comparison is exact, including case, so ids
// must come from usbIdText: "04a9" matches where "04A9" would not.
bool attributeIs(const fs::path& folder, const char* attribute, const std::string& expected) {
    const auto value = readTextFile(folder / attribute);
    return value && *value == expected;
}

}  // namespace

std::optional<EncoderModel> findEncoderModel(std::uint16_t vid, std::uint16_t pid) {
    const auto it = std::find_if(models.begin(), models.end(),
                                 [&](const EncoderModel& model) { return model.vid == vid && model.pid == pid; });
    if (it == models.end()) return std::nullopt;
    return *it;
}

std::vector<std::shared_ptr<IUsbDeviceInfo>> enumerateUsbDevices(const fs::path& sysfsRoot) {
    libusb_context* rawContext = nullptr;
    if (libusb_init(&rawContext) != 0) return {};
    const std::unique_ptr<libusb_context, ContextDeleter> context(rawContext);
    libusb_device** rawList = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &rawList);
    if (count < 0) return {};
    // Declared after the context and therefore destroyed before it: the list has to be freed while
    // its context still exists.
    const std::unique_ptr<libusb_device*, DeviceListDeleter> list(rawList);

    std::vector<std::shared_ptr<IUsbDeviceInfo>> records;
    for (ssize_t i = 0; i < count; ++i) {
        if (auto record = describe(list.get()[i], sysfsRoot)) records.push_back(std::move(record));
    }
    orderByStableKey(records);
    return records;
}

// std::unique drops only neighbours, so the sort has to come first: keys B, A, B become A, B, B
// and then A, B. std::sort does not keep the order of equal keys, so which of two such records
// stays is not fixed.
void orderByStableKey(std::vector<std::shared_ptr<IUsbDeviceInfo>>& records) {
    const auto keyOf = [](const std::shared_ptr<IUsbDeviceInfo>& record) { return record->getStableKey(); };
    std::sort(records.begin(), records.end(), [&](const auto& a, const auto& b) { return keyOf(a) < keyOf(b); });
    records.erase(
        std::unique(records.begin(), records.end(), [&](const auto& a, const auto& b) { return keyOf(a) == keyOf(b); }),
        records.end());
}

std::optional<std::string> resolveTtyPath(const IUsbDeviceInfo& info, const fs::path& sysfsRoot) {
    const std::string vid = usbIdText(info.vid);
    const std::string pid = usbIdText(info.pid);
    const std::string serial = IUsbDeviceInfo::narrow(info.serialNumber);
    // Without a serial number the ids alone decide, so two encoders of one model both resolve to
    // the first matching folder that has a port.
    return findUsbTty(sysfsRoot, [&](const fs::path& folder) {
        return attributeIs(folder, "idVendor", vid) && attributeIs(folder, "idProduct", pid) &&
               (serial.empty() || attributeIs(folder, "serial", serial));
    });
}

bool isTtyPathValid(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace Kestrovanix::LensEncoderWrapper::Common
