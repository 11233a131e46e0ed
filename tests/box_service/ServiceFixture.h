#pragma once
// The service program in a child process from the output folder (the tests' working folder),
// the simulated tracker in another on 127.0.0.2, and a render host on an ephemeral loopback
// port that decodes the FreeD packets from the public layout.

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/testsupport/ChildProcess.h>
#include <kestrovanix/testsupport/FreeDDecoder.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ServiceTest {

namespace fs = std::filesystem;
using vec3d = KestrovanixMath::vector<double, 3>;
using quatd = KestrovanixMath::quaternion<double>;

// The datagrams on a loopback port of its own.
class FreeDSocket {
public:
    // On a port of the system's choosing, or on the given one.
    explicit FreeDSocket(std::uint16_t port = 0);
    ~FreeDSocket();
    FreeDSocket(const FreeDSocket&) = delete;
    FreeDSocket& operator=(const FreeDSocket&) = delete;

    std::uint16_t port() const { return _port; }
    // The next packet within the limit; a datagram the decoder refuses is counted and skipped.
    std::optional<KxTest::FreeDPacket> next(std::chrono::milliseconds limit);
    // Drops what has arrived so far.
    void drain();
    int refused() const { return _refused; }

private:
    int _fd = -1;
    std::uint16_t _port = 0;
    int _refused = 0;
};

// The simulator's truth at the newest step it sent.
struct Truth {
    long long launch = 0;
    long long step = 0;
    vec3d position;
    quatd rotation;
};

// simtracker in tracking mode on 127.0.0.2, keeping its truth in a file.
class Simulator {
public:
    Simulator(const fs::path& folder, const std::string& motion, std::vector<std::string> options = {});
    std::optional<Truth> truth() const;
    const std::string& environmentCode() const { return _code; }
    KxTest::ChildProcess& process() { return _process; }

private:
    fs::path _truthFile;
    KxTest::ChildProcess _process;
    std::string _code;
};

// The tracker's pose in the camera's frame: a position in metres and angles about X, Y and Z in
// radians, the rotation Ry * Rx * Rz.
struct Placement {
    vec3d position;
    vec3d angles;
    std::string code() const;
    quatd rotation() const;
};

// What a FreeD packet says of a camera: degrees and millimetres in the packet's axes.
struct CameraFields {
    double pan, tilt, roll, x, y, z;
};

// The camera's fields for the tracker at the truth, carried under the placement.
CameraFields expectedFields(const Truth& truth, const Placement& placement);
// Empty when the packet is within 5 mm and 0.3 degrees of the fields; otherwise what differs.
std::string differences(const KxTest::FreeDPacket& packet, const CameraFields& expected);

// The program itself, told where its settings are and to accept the simulator's address.
class Service : public KxTest::ChildProcess {
public:
    explicit Service(const fs::path& settingsFolder);
};

// The web frontend on port 80: a body of JSON, or none when there is no answer or it is not JSON.
std::optional<nlohmann::json> getJson(const std::string& path);
// The status of a POST with its body, 0 when there was no answer.
std::pair<int, std::string> postForAnswer(const std::string& path, const std::string& body);
// The status of a POST, 0 when there was no answer.
int post(const std::string& path, const std::string& body);

// The state text of /trackingStatus; empty when there is no answer.
std::string trackingState();
// How often a line of the service's log at a level ("error", "debug", ...) holds text, after an
// offset of its output; takes in what it wrote first.
std::size_t countLogged(KxTest::ChildProcess& service, std::size_t from, const std::string& level,
                        const std::string& text);
// Whether text came after the given offset of the service's output.
bool printedAfter(const KxTest::ChildProcess& service, std::size_t offset, const std::string& text);

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture();
    ~ServiceFixture() override;

    // Timer mode at 100 Hz to the socket, camera id 7, the placement, console at info level.
    nlohmann::json settings(const std::string& environmentCode) const;
    void writeSettings(const nlohmann::json& settings) const;
    std::string settingsFileText() const;

    // Waits, with a bound, for a packet on the simulator's truth; its last differences when none.
    std::string awaitTruth(const Simulator& sim, std::chrono::seconds limit = std::chrono::seconds(60));
    std::string awaitTruthOn(FreeDSocket& receiver, const Simulator& sim,
                             std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits, with a bound, until a socket receives nothing for a second.
    bool awaitSilence(FreeDSocket& receiver);
    // Takes in what the drained process wrote, so that a long wait does not leave it blocked on a
    // full pipe.
    void drain();

    KxTest::ChildProcess* _drained = nullptr;

    fs::path _folder;
    FreeDSocket _receiver;
    const Placement _placement{{0.1, -0.05, 0.2}, {0.1, 0.2, -0.15}};
};

}  // namespace ServiceTest
