#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoders/HidOps.h"
#include "encoders/ILensEncoder.h"
#include "encoders/IUsbDeviceInfo.h"
#include "settings/EncoderSettings.h"
#include "settings/Settings.h"

// A new, unstarted encoder for a discovered device, by its encoder type; null for an unknown type.
// Only the ProMark writes to the given logger.
std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::ILensEncoder> createLensEncoder(
    const Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo& info, std::shared_ptr<spdlog::logger> logger);

// Owns every lens encoder of the process. A finder thread lists the attached encoders once a
// second, creates and starts an encoder for each device that a role names, and binds the focus,
// zoom and iris roles by the identifiers of the encoder settings. The sender's per-sample
// getEncodersStates never waits for device I/O: encoders are created and started outside the
// locks, and bound afterwards unless the settings changed meanwhile. Encoders are never stopped
// here; dropping their last reference stops them, and that too happens outside the locks, so that
// no reader waits for an encoder's worker to end.
class EncoderManager {
public:
    using Devices = std::vector<std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo>>;
    using Encoder = std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::ILensEncoder>;

    // What the manager reaches outside itself; the defaults are the real ones.
    struct Seams {
        std::function<Devices()> enumerate;
        std::function<Encoder(const Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo&,
                              std::shared_ptr<spdlog::logger>)>
            create;
        Kestrovanix::LensEncoderWrapper::Indiemark::HidOps hid;
        std::chrono::milliseconds passPeriod{1000};

        static Seams system();
    };

    // Initialises the HID library.
    explicit EncoderManager(std::shared_ptr<spdlog::logger> logger, Seams seams = Seams::system());
    EncoderManager(const EncoderManager&) = delete;
    EncoderManager& operator=(const EncoderManager&) = delete;
    // Ends the finder thread, releases every encoder (joining their threads), then shuts the HID
    // library down.
    ~EncoderManager();

    // Applies the settings provider's current settings and starts the finder thread. Throws
    // std::logic_error when called a second time.
    void run();
    // Takes the role identifiers and forgets every device and encoder: the next pass finds the
    // devices again and binds the roles anew.
    void onSettingsUpdated(const std::optional<Settings>& settings);
    // The values of the three roles; no value for a role that is unbound or has no reading.
    // Allocates nothing.
    void getEncodersStates(std::optional<int>& focus, std::optional<int>& zoom, std::optional<int>& iris);
    // Every known device, bound or not, in the order first seen.
    std::vector<std::string> getEncodersIdentifiers() const;

    static std::optional<int> extractRoleValue(const Kestrovanix::LensEncoderWrapper::Common::ILensEncoder& encoder,
                                               const char* roleName);

private:
    using Released = std::vector<Encoder>;
    // A role that names a listed device for which no encoder runs yet.
    struct Wanted {
        std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo> device;
        std::string identifier;
        Encoder* roleSlot;
        const char* roleName;
    };
    using Started = std::map<std::string, Encoder>;

    void deviceFinderThreadLoop();
    void findDevicesPass(const Devices& attached, Released& released);
    // Under the locks: follows the attached devices, binds roles to running encoders and answers
    // the roles that want a new one, with the settings generation they were wanted under.
    std::vector<Wanted> updateDevices(const Devices& attached, Released& released, std::uint64_t& generation);
    void tryAttachEncoder(const std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo>& device,
                          const std::string& roleIdentifier, Encoder& roleSlot, const char* roleName,
                          std::vector<Wanted>& wanted);
    // Outside the locks: device I/O.
    Started startEncoders(const std::vector<Wanted>& wanted, Released& released);
    void bindStarted(Started started, const std::vector<Wanted>& wanted, std::uint64_t generation, Released& released);
    // False once the stop flag is set.
    bool pauseBetweenPasses();

    std::shared_ptr<spdlog::logger> _logger;
    Seams _seams;
    std::atomic<bool> _stop{false};

    // Guards _settings; taken after _encodersMutex, never before it.
    std::mutex _settingsMutex;
    std::optional<EncoderSettings> _settings;

    std::map<std::string, Encoder> _encoders;
    Encoder _focus;
    Encoder _zoom;
    Encoder _iris;
    std::thread _finderThread;

    // Guards _encoders, the role slots, _devices and _generation; the first lock taken.
    mutable std::mutex _encodersMutex;
    std::list<std::shared_ptr<Kestrovanix::LensEncoderWrapper::Common::IUsbDeviceInfo>> _devices;
    // Counts settings updates: an encoder started under older settings is not bound.
    std::uint64_t _generation = 0;

    // Wakes the finder's pause when the destructor sets _stop; guards nothing else.
    std::mutex _wakeMutex;
    std::condition_variable _wake;
};
