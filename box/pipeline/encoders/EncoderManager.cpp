/*
 * Keeps the known devices and the three role slots in step with what is plugged in, from one
 * background thread. In each pass updateDevices compares a new listing with the known devices and
 * collects the roles that lack an encoder, startEncoders does the slow device work, and
 * bindStarted publishes the results if the generation has not moved. References that may be the
 * last ones travel in a Released list, which the callers keep until the locks are gone. A settings
 * update empties the slots and leaves it to a following pass to fill them.
 */
#include "encoders/EncoderManager.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "Application.h"
#include "encoders/CanonRfPzaEncoder.h"
#include "encoders/LoledIndiemark.h"
#include "encoders/LoledProMarkEncoder.h"
#include "encoders/UsbDiscovery.h"
#include "settings/SettingsProvider.h"

using Kestrovanix::LensEncoderWrapper::Common::EncoderType;
using Kestrovanix::LensEncoderWrapper::Common::EncoderValues;
using Kestrovanix::LensEncoderWrapper::Common::ILensEncoder;
using Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo;

// A null result does not end the pass: startEncoders logs it and goes on with the next role.
std::shared_ptr<ILensEncoder> createLensEncoder(const IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger) {
    namespace Encoders = Kestrovanix::LensEncoderWrapper;
    switch (info.encoderType) {
        case EncoderType::Indiemark:
            return std::make_shared<Encoders::Indiemark::LoledIndiemark>(info, nullptr);
        case EncoderType::ProMark:
            return std::make_shared<Encoders::LoledProMark::LoledProMarkEncoder>(info, std::move(logger));
        case EncoderType::CanonRfPza:
            return std::make_shared<Encoders::CanonRfPza::CanonRfPzaEncoder>(info, nullptr);
        default:
            return nullptr;
    }
}

EncoderManager::Seams EncoderManager::Seams::system() {
    return {[] { return Kestrovanix::LensEncoderWrapper::Common::enumerateUsbDevices(); }, &createLensEncoder,
            Kestrovanix::LensEncoderWrapper::Indiemark::hidapiOps(), std::chrono::milliseconds(1000)};
}

// The logger must not be null, because the methods here call it without a test. The HID init is
// paired with the exit at the end of the destructor.
EncoderManager::EncoderManager(std::shared_ptr<spdlog::logger> logger, Seams seams)
    : _logger(std::move(logger)), _seams(std::move(seams)) {
    _seams.hid.init();
}

EncoderManager::~EncoderManager() {
    {
        // The flag is set under the mutex so that it cannot change between the finder's test of it
        // and its wait; otherwise the notification could be missed and the join would last up to a
        // whole period longer.
        const std::lock_guard lock(_wakeMutex);
        _stop = true;
        _wake.notify_all();
    }
    // Waits for a pass in progress, including an encoder that is just starting. Afterwards the
    // finder can no longer fill the containers, so they are cleared without the lock.
    if (_finderThread.joinable()) _finderThread.join();
    // Every encoder, and with it its HID or serial thread, goes before the library it may use.
    _devices.clear();
    _iris.reset();
    _zoom.reset();
    _focus.reset();
    _encoders.clear();
    _seams.hid.exit();
}

void EncoderManager::run() {
    if (_finderThread.joinable())
        throw std::logic_error("EncoderManager::run(): the device finder thread runs already");
    // Applied before the thread exists, so that the first pass already works with the current
    // settings.
    onSettingsUpdated(Application::getInstance().getSettingsProvider().getSettings());
    _logger->trace("EncoderManager::run(): starting device finder thread");
    _finderThread = std::thread(&EncoderManager::deviceFinderThreadLoop, this);
}

void EncoderManager::onSettingsUpdated(const std::optional<Settings>& settings) {
    {
        // The settings are replaced before the generation is raised. A pass falling in between
        // reads the new names under the old generation, and bindStarted drops what it started,
        // which costs only a retry. In the opposite order, encoders chosen by the old names could
        // be bound as current.
        const std::lock_guard lock(_settingsMutex);
        if (settings) {
            _settings = settings->encoderSettings;
            _logger->info("EncoderManager::onSettingsUpdated: focus='{}' zoom='{}' iris='{}'", _settings->focusEncoder,
                          _settings->zoomEncoder, _settings->irisEncoder);
        } else {
            _settings.reset();
            _logger->info("EncoderManager::onSettingsUpdated: settings are null");
        }
    }
    // Declared before the lock and therefore destroyed after it, since locals go in reverse order.
    // An encoder whose last reference lies here ends on the caller's thread with the mutex free.
    Released released;
    const std::lock_guard lock(_encodersMutex);
    // Moving from a shared_ptr leaves it null, so this also unbinds the roles.
    for (Encoder* slot : {&_focus, &_zoom, &_iris}) released.push_back(std::move(*slot));
    for (auto& [identifier, encoder] : _encoders) released.push_back(std::move(encoder));
    _encoders.clear();
    _devices.clear();
    ++_generation;
}

void EncoderManager::getEncodersStates(std::optional<int>& focus, std::optional<int>& zoom, std::optional<int>& iris) {
    // One lock spans the three reads, so they all see the same bindings even if a settings update
    // arrives meanwhile.
    const std::lock_guard lock(_encodersMutex);
    focus = _focus ? extractRoleValue(*_focus, "focus") : std::nullopt;
    zoom = _zoom ? extractRoleValue(*_zoom, "zoom") : std::nullopt;
    iris = _iris ? extractRoleValue(*_iris, "iris") : std::nullopt;
}

std::vector<std::string> EncoderManager::getEncodersIdentifiers() const {
    const std::lock_guard lock(_encodersMutex);
    std::vector<std::string> identifiers;
    identifiers.reserve(_devices.size());
    for (const auto& device : _devices) identifiers.push_back(device->getDeviceIdentifier());
    return identifiers;
}

// An encoder with a single value gives it to whichever role it is bound to. One with several
// values is asked by role name, and a name other than the three gives no value.
std::optional<int> EncoderManager::extractRoleValue(const ILensEncoder& encoder, const char* roleName) {
    const std::optional<EncoderValues> values = encoder.getLastValues();
    if (!values) return std::nullopt;
    if (!encoder.doesProvideMultipleValues()) return values->single;
    const std::string_view role = roleName;
    if (role == "focus") return values->focus;
    if (role == "zoom") return values->zoom;
    if (role == "iris") return values->iris;
    return std::nullopt;
}

bool EncoderManager::pauseBetweenPasses() {
    std::unique_lock lock(_wakeMutex);
    // The predicate filters out wakeups without a stop and ends the wait at once if the flag is
    // already set. wait_for returns the predicate's last value, so a full pause gives true here.
    return !_wake.wait_for(lock, _seams.passPeriod, [this] { return _stop.load(); });
}

void EncoderManager::deviceFinderThreadLoop() {
    while (!_stop) {
        const Devices attached = _seams.enumerate();
        {
            // This scope closes before the pause, so released encoders are destroyed right after
            // the pass instead of living on for another period.
            Released released;
            findDevicesPass(attached, released);
        }
        if (!pauseBetweenPasses()) return;
    }
}

void EncoderManager::findDevicesPass(const Devices& attached, Released& released) {
    std::uint64_t generation = 0;
    const std::vector<Wanted> wanted = updateDevices(attached, released, generation);
    if (wanted.empty()) return;
    bindStarted(startEncoders(wanted, released), wanted, generation, released);
}

std::vector<EncoderManager::Wanted> EncoderManager::updateDevices(const Devices& attached, Released& released,
                                                                  std::uint64_t& generation) {
    // The stable key decides, not the pointer, so a device counts as the same even when a listing
    // holds a new object for it.
    const auto isAttached = [&](const IUsbDeviceInfo& device) {
        return std::any_of(attached.begin(), attached.end(),
                           [&](const auto& other) { return other->getStableKey() == device.getStableKey(); });
    };
    const std::lock_guard lock(_encodersMutex);
    generation = _generation;
    for (Encoder* slot : {&_focus, &_zoom, &_iris}) {
        if (*slot && !(*slot)->isRunning()) released.push_back(std::move(*slot));
    }
    for (auto it = _devices.begin(); it != _devices.end();) {
        if (isAttached(**it)) {
            ++it;
            continue;
        }
        const std::string identifier = (*it)->getDeviceIdentifier();
        _logger->info("EncoderManager: device disconnected: {}", identifier);
        if (const auto entry = _encoders.find(identifier); entry != _encoders.end()) {
            released.push_back(std::move(entry->second));
            _encoders.erase(entry);
        }
        it = _devices.erase(it);
    }
    for (const auto& device : attached) {
        // The list grows while this loop runs, so a key that appears twice in one listing is added
        // once.
        const bool known = std::any_of(_devices.begin(), _devices.end(), [&](const auto& other) {
            return other->getStableKey() == device->getStableKey();
        });
        if (known) continue;
        _devices.push_back(device);
        _logger->info("EncoderManager: new device found: {}", device->getDeviceIdentifier());
    }
    std::vector<Wanted> wanted;
    const std::lock_guard settingsLock(_settingsMutex);
    // Without settings the devices are still tracked, but no role asks for an encoder.
    if (!_settings) return wanted;
    for (const auto& device : _devices) {
        tryAttachEncoder(device, _settings->focusEncoder, _focus, "focus", wanted);
        tryAttachEncoder(device, _settings->zoomEncoder, _zoom, "zoom", wanted);
        tryAttachEncoder(device, _settings->irisEncoder, _iris, "iris", wanted);
    }
    return wanted;
}

// A filled slot is left alone. If focus and zoom both name a new device, wanted receives two
// entries for it, and once startEncoders has started one encoder, both slots receive that one.
void EncoderManager::tryAttachEncoder(const std::shared_ptr<IUsbDeviceInfo>& device, const std::string& roleIdentifier,
                                      Encoder& roleSlot, const char* roleName, std::vector<Wanted>& wanted) {
    if (roleSlot) return;
    std::string identifier = device->getDeviceIdentifier();
    if (identifier != roleIdentifier) return;
    if (const auto entry = _encoders.find(identifier); entry != _encoders.end()) {
        roleSlot = entry->second;
        return;
    }
    // The slot pointer refers to a member of the manager, so it stays valid after the lock is
    // released. It is followed again only in bindStarted, which holds the lock.
    wanted.push_back({device, std::move(identifier), &roleSlot, roleName});
}

EncoderManager::Started EncoderManager::startEncoders(const std::vector<Wanted>& wanted, Released& released) {
    Started started;
    for (const Wanted& role : wanted) {
        // Roles naming the same device share the encoder that the first of them started.
        if (started.count(role.identifier) != 0) continue;
        Encoder encoder = _seams.create(*role.device, _logger);
        if (!encoder) {
            _logger->error("EncoderManager: factory returned null for {}", role.identifier);
            continue;
        }
        if (encoder->start()) {
            _logger->info("EncoderManager: {} encoder connected: {}", role.roleName, role.identifier);
            started.emplace(role.identifier, std::move(encoder));
        } else {
            _logger->error("EncoderManager: failed to start {} encoder: {}", role.roleName, role.identifier);
            // A failure leaves no entry in started, so another role naming this device tries again
            // with a new encoder in the same pass. Later passes try too while the device is listed
            // and the role is empty.
            released.push_back(std::move(encoder));
        }
    }
    return started;
}

void EncoderManager::bindStarted(Started started, const std::vector<Wanted>& wanted, std::uint64_t generation,
                                 Released& released) {
    const std::lock_guard lock(_encodersMutex);
    // If the pass noted generation 4 and an update has since made it 5, its wanted entries rest on
    // names that may no longer apply.
    if (generation != _generation) {
        // The settings changed while these started: the next pass starts what the new ones name.
        for (auto& [identifier, encoder] : started) released.push_back(std::move(encoder));
        return;
    }
    _encoders.merge(started);
    // An entry already there stays; what merge left behind goes outside the lock.
    for (auto& [identifier, encoder] : started) released.push_back(std::move(encoder));
    for (const Wanted& role : wanted) {
        if (*role.roleSlot) continue;
        // A role whose encoder could not be created or started finds no entry and stays unbound.
        if (const auto entry = _encoders.find(role.identifier); entry != _encoders.end())
            *role.roleSlot = entry->second;
    }
}
