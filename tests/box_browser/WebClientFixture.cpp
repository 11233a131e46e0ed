// The box as the web client's browser tests see it: the real web frontend on a free loopback port
// over the stand-in application, with tracking figures the tests script and fakes that record what
// the pages made the box do. Commands come one per line on standard input; each answer is one line
// "fixture <JSON>" on standard output, beside whatever else the parts print there.

#include "FakeLensEncoders.h"
#include "encoders/EncoderManager.h"
#include "frontend/FrontendServer.h"
#include "kestrovanix/boxtest/Gate.h"
#include "kestrovanix/boxtest/RecordingCommandRunner.h"
#include "kestrovanix/boxtest/TestApplication.h"
#include "kestrovanix/testsupport/Eventually.h"
#include "kestrovanix/testsupport/LogRecorder.h"
#include "led/LedController.h"
#include "recorder/TrackingDataRecorder.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "updater/Updater.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kestrovanix::LensEncoderWrapper::Testing::EncoderBench;
using Kestrovanix::LensEncoderWrapper::Testing::EncoderScript;

std::vector<Utils::InterfaceAddress> interfaces(bool wired) {
    if (!wired) return {{"lo", "127.0.0.1"}};
    return {{"lo", "127.0.0.1"}, {"eth0", "192.0.2.10"}};
}

std::string hostName() {
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

const std::string zoomEncoder = "Canon RF PZA (S/N: C1)";
const std::string irisEncoder = "Loled Promark (S/N: P1)";

// What the updater logs when a listing comes while another runs, and waits for it.
const std::string listingWaits = "Updater::getAvailableVersions: waiting for the listing that runs";

// What the package manager answers the updater.
const std::map<std::string, std::string> packageAnswers = {
    {"apt-cache madison kestrovanix-norvo | awk '{print $3}'", "1.4.0~rc.1\n1.3.0\n1.2.0\n"},
    {"dpkg-query -W -f='${Version}\\n' kestrovanix-norvo 2>/dev/null || true", "1.3.0\n"},
};

// The log file holds a line that a page showing it as markup would run.
const char* const logText =
    "Dec 13 06:00:00 box kestrovanix-norvo: Application::run: started\n"
    "Dec 13 06:00:01 box kestrovanix-norvo: <img src=\"nothing\" onerror=\"window.kxInjected=1\">"
    "<script>window.kxInjected=1</script><b>bold</b>\n"
    "Dec 13 06:00:02 box kestrovanix-norvo: TrackingDataSender: sending\n";

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_webclient_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        _path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

void answer(const json& value) {
    std::cout << "fixture " << value.dump() << std::endl;
}

json recorded(const KxTest::RecordedCommand& command) {
    switch (command.kind) {
        case KxTest::RecordedCommand::Kind::exec:
            return {{"kind", "exec"}, {"command", command.command}};
        case KxTest::RecordedCommand::Kind::system:
            return {{"kind", "system"}, {"command", command.command}};
        case KxTest::RecordedCommand::Kind::run:
            return {{"kind", "run"}, {"program", command.call.program}, {"arguments", command.call.arguments}};
    }
    return {};
}

std::vector<float> numbers(std::istream& in, std::size_t count) {
    std::vector<float> values(count);
    for (float& value : values) {
        if (!(in >> value)) throw std::invalid_argument("expected " + std::to_string(count) + " numbers");
    }
    return values;
}

Kestrovanix::Zyl::Tracking::State movingState(float angularVelocity, float velocity) {
    Kestrovanix::Zyl::Tracking::State state{};
    state.pose.rotation.w = 1;
    state.localAngularVelocity[0] = angularVelocity;
    state.velocity[2] = velocity;
    state.stability.stage = static_cast<std::int32_t>(Kestrovanix::Zyl::Tracking::TrackingStage::Tracking6Dof);
    return state;
}

class Fixture {
public:
    Fixture() : _logger(std::make_shared<spdlog::logger>("main", std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
        _logger->set_level(spdlog::level::info);
        // The updater's logger passes every level on; standard error keeps to this one's.
        _logger->sinks().front()->set_level(spdlog::level::info);
        for (const auto& [command, output] : packageAnswers) _runner->script(command, {{0, output, {}}, {}});
        _runner->onCommand([this](const KxTest::RecordedCommand& command) {
            const std::vector<std::string>& arguments = command.call.arguments;
            if (command.kind != KxTest::RecordedCommand::Kind::run || command.call.program != "apt-get") return;
            // The package list refresh is an apt-get run as well, held by a gate of its own.
            if (std::find(arguments.begin(), arguments.end(), "install") != arguments.end()) _installGate.pass();
            if (std::find(arguments.begin(), arguments.end(), "update") != arguments.end()) _refreshGate.pass();
        });
        writeSettings();
        std::ofstream(host().logFile) << logText;
        std::ofstream(host().hostsFile) << "127.0.0.1\tlocalhost\n127.0.1.1\t" << hostName() << "\n";
        _zoom = _bench.plug("Canon RF PZA", "C1");
        _iris = _bench.plug("Loled Promark", "P1");
    }

    void run() {
        SettingsProvider::setDefaultSettingsFileLocation(_folder.path().string() + "/");
        SettingsProvider provider(_logger);
        LedController led(LedThreads::None);
        AppStatus status(led, [] { return interfaces(true); });
        Kestrovanix::TrackingDataRecorder recorder;
        auto encoders = std::make_shared<EncoderManager>(_logger, _bench.managerSeams(20ms));
        KxTest::TestApplication application({.logger = _logger,
                                             .settingsProvider = &provider,
                                             .ledController = &led,
                                             .appStatus = &status,
                                             .encoderManager = encoders,
                                             .trackingRecorder = &recorder,
                                             .updater = std::make_shared<Updater>(updaterLogger())});
        encoders->run();
        FrontendServer server(_logger, "127.0.0.1", 0, host());
        if (!KxTest::eventually([&] { return server.boundPort() != 0; })) {
            answer({{"error", "the web frontend does not listen"}});
            return;
        }
        answer({{"port", server.boundPort()},
                {"settingsFile", (_folder.path() / "settings.json").string()},
                {"encoders", {zoomEncoder, irisEncoder}}});
        for (std::string line; std::getline(std::cin, line) && line != "quit";) {
            try {
                answer(handle(line, status, recorder));
            } catch (const std::exception& error) {
                answer({{"error", error.what()}});
            }
        }
        _installGate.open();
        _refreshGate.open();
    }

private:
    json handle(const std::string& line, AppStatus& status, Kestrovanix::TrackingDataRecorder& recorder) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "state") {
            status.setState(static_cast<AppState>(numbers(in, 1)[0]));
        } else if (command == "pose") {
            const std::vector<float> v = numbers(in, 7);
            Kestrovanix::FreeDProtocol::FreeD_D1 record;
            record.cameraId = static_cast<std::uint8_t>(v[0]);
            record.x = v[1];
            record.y = v[2];
            record.z = v[3];
            record.pan = v[4];
            record.tilt = v[5];
            record.roll = v[6];
            status.setTrackingData(record);
        } else if (command == "statistics") {
            const std::vector<float> v = numbers(in, 6);
            status.setTrackingStatistics({v[0], v[1], v[2], v[3], v[4], v[5]});
        } else if (command == "rate") {
            const std::vector<float> v = numbers(in, 4);
            status.setGenlockState(static_cast<GenlockState>(v[0]));
            status.setDataFrequencyStats(v[1], v[2], v[3]);
        } else if (command == "lens") {
            const std::vector<float> v = numbers(in, 2);
            _zoom->single = static_cast<int>(v[0]);
            _iris->single = static_cast<int>(v[1]);
        } else if (command == "samples") {
            // The sender's events while it sends: a burst rising to the given motion, reached by the last.
            const std::vector<float> v = numbers(in, 3);
            const int count = static_cast<int>(v[0]);
            for (int sample = 1; sample <= count; ++sample) {
                const double share = static_cast<double>(sample) / count;
                recorder.onSendTrackingData(
                    movingState(static_cast<float>(v[1] * share), static_cast<float>(v[2] * share)),
                    std::chrono::steady_clock::now(), std::nullopt);
            }
        } else if (command == "wired") {
            // Without an address on its network port the box answers "NULL".
            _wired = numbers(in, 1)[0] != 0;
        } else if (command == "aptget") {
            // Every later apt-get run, a list refresh as an installation, answers this exit status and
            // output (the rest of the line).
            const int exitStatus = static_cast<int>(numbers(in, 1)[0]);
            std::string output;
            std::getline(in >> std::ws, output);
            _runner->script("apt-get", {{exitStatus, output + "\n", {}}, {}});
        } else if (command == "hold") {
            _installGate.close();
        } else if (command == "release") {
            _installGate.open();
        } else if (command == "held") {
            return {{"held", _installGate.awaitHeld(10s)}};
        } else if (command == "holdrefresh") {
            _listingsWaitingBefore = _updaterLog->count(spdlog::level::trace, listingWaits);
            _refreshGate.close();
        } else if (command == "releaserefresh") {
            _refreshGate.open();
        } else if (command == "refreshheld") {
            return {{"held", listingsHeld(static_cast<std::size_t>(numbers(in, 1)[0]))}};
        } else if (command == "commands") {
            json list = json::array();
            for (const KxTest::RecordedCommand& recordedCommand : _runner->commands()) {
                list.push_back(recorded(recordedCommand));
            }
            return {{"commands", list}};
        } else {
            throw std::invalid_argument("unknown command: " + line);
        }
        return {{"ok", true}};
    }

    // Whether count listings have come since holdrefresh: one held at the refresh, the others
    // waiting for it. Each holds its request's slot among the slow routes.
    bool listingsHeld(std::size_t count) {
        const auto waiting = [&] {
            return _updaterLog->count(spdlog::level::trace, listingWaits) - _listingsWaitingBefore;
        };
        return _refreshGate.awaitHeld(10s) && KxTest::eventually([&] { return 1 + waiting() >= count; }, 10s);
    }

    // The updater's messages go to standard error as the others do, and to a recording that tells
    // when a listing waits for another.
    std::shared_ptr<spdlog::logger> updaterLogger() const {
        auto logger =
            std::make_shared<spdlog::logger>("main", spdlog::sinks_init_list{_logger->sinks().front(), _updaterLog});
        logger->set_level(spdlog::level::trace);
        return logger;
    }

    // The zoom and iris roles are bound at start; the focus role waits for the settings page.
    void writeSettings() const {
        Settings settings;
        settings.encoderSettings.zoomEncoder = zoomEncoder;
        settings.encoderSettings.irisEncoder = irisEncoder;
        std::ofstream(_folder.path() / "settings.json") << Settings::toJsonString(settings, 4);
    }

    // The log and the hosts file in the temporary folder; the pages themselves from "./www".
    FrontendServer::Host host() const {
        FrontendServer::Host host;
        host.logFile = _folder.path() / "kestrovanix.log";
        host.hostsFile = _folder.path() / "hosts";
        host.listInterfaces = [this] { return interfaces(_wired); };
        return host;
    }

    TemporaryFolder _folder;
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<KxTest::RecordingCommandRunner> _runner = std::make_shared<KxTest::RecordingCommandRunner>();
    KxTest::CommandRunnerReplacement _replacement{_runner};
    KxTest::Gate _installGate{false};
    KxTest::Gate _refreshGate{false};
    std::shared_ptr<KxTest::LogRecorder> _updaterLog = std::make_shared<KxTest::LogRecorder>();
    std::size_t _listingsWaitingBefore = 0;
    std::atomic<bool> _wired{true};
    EncoderBench _bench;
    std::shared_ptr<EncoderScript> _zoom;
    std::shared_ptr<EncoderScript> _iris;
};

}  // namespace

int main() {
    try {
        Fixture().run();
        return 0;
    } catch (const std::exception& error) {
        answer({{"error", error.what()}});
        return 1;
    }
}
