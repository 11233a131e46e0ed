/*
 * Supplies what a test needs to run the service against a simulated tracker and compare the FreeD
 * packets it sends with the tracker's true pose. Simulator reads its environment code from the
 * child's output, so it has to exist before settings that carry that code can be written. Those
 * settings also name the fixture's receiver port and its placement. From there a packet arrives
 * through FreeDSocket, the truth comes from the simulator's file, expectedFields turns that truth
 * into camera fields, and differences compares the two. The same placement feeds both the settings
 * and the expectation, so the comparison holds only while the service runs with it.
 */
#include "ServiceFixture.h"

#include <kestrovanix/serialization/Base64Converter.h>
#include <kestrovanix/testsupport/Eventually.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace ServiceTest {

using namespace std::chrono_literals;

// SOCK_CLOEXEC keeps the descriptor out of programs that the tests execute, so a child cannot hold
// the port open.
FreeDSocket::FreeDSocket(std::uint16_t port) : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    // The order matters: bind assigns the port, and getsockname then overwrites address with it.
    // With port 0, sin_port stays 0 until that second call.
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error(std::string("FreeD socket: ") + std::strerror(errno));
    }
    _port = ntohs(address.sin_port);
}

FreeDSocket::~FreeDSocket() {
    ::close(_fd);
}

std::optional<KxTest::FreeDPacket> FreeDSocket::next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now <= end; now = std::chrono::steady_clock::now()) {
        pollfd p{_fd, POLLIN, 0};
        // The remaining time is computed anew each round, so a run of refused datagrams cannot
        // stretch the limit. The cast truncates: with 0.4 ms left, poll gets 0 and does not wait.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n < 0) continue;
        if (auto packet = KxTest::decodeFreeD({buffer, static_cast<std::size_t>(n)})) return packet;
        ++_refused;
    }
    return std::nullopt;
}

void FreeDSocket::drain() {
    while (next(0ms)) {
    }
}

Simulator::Simulator(const fs::path& folder, const std::string& motion, std::vector<std::string> options)
    : _truthFile(folder / "truth"), _process(KX_SIMTRACKER, [&] {
          std::vector<std::string> args{
              "--address", "127.0.0.2", "--track", motion, "--quiet", "--truth", (folder / "truth").string()};
          args.insert(args.end(), options.begin(), options.end());
          return args;
      }()) {
    const std::string prefix = "simtracker: environment code ";
    if (!_process.awaitOutput(prefix)) throw std::runtime_error("simtracker did not start: " + _process.err());
    _process.awaitOutput("\n");
    // The code is the text between the prefix and the next newline: "simtracker: environment code
    // AB" and a newline give "AB".
    const std::size_t start = _process.out().find(prefix) + prefix.size();
    _code = _process.out().substr(start, _process.out().find('\n', start) - start);
}

std::optional<Truth> Simulator::truth() const {
    std::ifstream in(_truthFile);
    std::string word;
    Truth t;
    // The file alternates labels and values; word swallows the labels unchecked. A missing file or
    // an incomplete record fails an extraction and gives no truth, which callers treat as a reason
    // to try again.
    if (!(in >> word >> t.launch >> word >> t.step >> word)) return std::nullopt;
    double q[4];
    if (!(in >> t.position.x() >> t.position.y() >> t.position.z() >> word >> q[0] >> q[1] >> q[2] >> q[3])) {
        return std::nullopt;
    }
    t.rotation = {q[0], q[1], q[2], q[3]};
    return t;
}

namespace {

// The axis must have unit length for the result to be a unit quaternion, which expectedFields
// relies on when it inverts by conjugation.
quatd aboutAxis(const vec3d& axis, double angle) {
    return KestrovanixMath::makeQuaternion(axis * std::sin(angle / 2.0), std::cos(angle / 2.0));
}

void appendFloat(std::vector<std::uint8_t>& bytes, double value) {
    const float f = static_cast<float>(value);
    std::uint8_t raw[4];
    std::memcpy(raw, &f, 4);  // little-endian on every machine this runs on
    bytes.insert(bytes.end(), raw, raw + 4);
}

constexpr double degree = std::numbers::pi / 180.0;

// Wraps the difference into -180 to 180, so 179.9 against -179.9 counts as -0.2 degrees and not
// 359.8.
double angleDifference(double a, double b) {
    return std::remainder(a - b, 360.0);
}

}  // namespace

std::string Placement::code() const {
    // The layout is one version byte, then position and angles as six 4-byte floats, 25 bytes
    // before encoding. The angles go in as radians.
    std::vector<std::uint8_t> bytes{0};  // version 0
    for (std::size_t i = 0; i < 3; ++i) appendFloat(bytes, position[i]);
    for (std::size_t i = 0; i < 3; ++i) appendFloat(bytes, angles[i]);
    return KestrovanixSerialization::Base64Converter::encode(bytes);
}

quatd Placement::rotation() const {
    return aboutAxis({0, 1, 0}, angles[1]) * aboutAxis({1, 0, 0}, angles[0]) * aboutAxis({0, 0, 1}, angles[2]);
}

CameraFields expectedFields(const Truth& truth, const Placement& placement) {
    // The camera turned as the tracker less the placement's turn; its origin where the
    // placement's position, carried by that turn, leads back from the tracker.
    const quatd q = truth.rotation * KestrovanixMath::conj(placement.rotation());
    // With no turn anywhere, a tracker at (1, 2, 3) and a placement position of (0.1, -0.05, 0.2)
    // put the camera at (0.9, 2.05, 2.8), so the fields are x 900, y 2800, z 2050.
    const vec3d p = truth.position - KestrovanixMath::mul(q, placement.position);
    // FreeD angles of the rotation (x, y, z, w), away from the vertical.
    const double t = q.y * q.z - q.x * q.w;
    CameraFields fields;
    fields.pan = std::atan2(2 * (q.x * q.z + q.w * q.y), 1 - 2 * (q.x * q.x + q.y * q.y)) / degree;
    // Tilt and roll run against the rotation's sign, pan runs with it. A turn of 30 degrees about
    // X gives t = -0.25 and a tilt of asin(-0.5) = -30 degrees.
    fields.tilt = std::asin(2 * t) / degree;
    fields.roll = std::atan2(-2 * (q.x * q.y + q.w * q.z), 1 - 2 * (q.x * q.x + q.z * q.z)) / degree;
    // Up is the packet's Z.
    fields.x = p.x() * 1000;
    fields.y = p.z() * 1000;
    fields.z = p.y() * 1000;
    return fields;
}

std::string differences(const KxTest::FreeDPacket& packet, const CameraFields& expected) {
    const double position = std::hypot(packet.x - expected.x, packet.y - expected.y, packet.z - expected.z);
    const double angle = std::max({std::abs(angleDifference(packet.pan, expected.pan)),
                                   std::abs(angleDifference(packet.tilt, expected.tilt)),
                                   std::abs(angleDifference(packet.roll, expected.roll))});
    // Position is judged by straight-line distance, so errors of 3 and 4 mm on two axes just pass,
    // while angles are judged by the largest single error.
    if (position <= 5.0 && angle <= 0.3) return {};
    std::ostringstream text;
    text << "packet pan " << packet.pan << " tilt " << packet.tilt << " roll " << packet.roll << " x " << packet.x
         << " y " << packet.y << " z " << packet.z << "; truth pan " << expected.pan << " tilt " << expected.tilt
         << " roll " << expected.roll << " x " << expected.x << " y " << expected.y << " z " << expected.z;
    return text.str();
}

Service::Service(const fs::path& settingsFolder)
    : ChildProcess(
          "./kestrovanix-norvo", {},
          {"KESTROVANIX_NORVO_SETTINGS_DIR=" + settingsFolder.string() + "/", "KESTROVANIX_NORVO_TRACKER_IP=127.0.0.2"},
          "KESTROVANIX_NORVO_") {}

namespace {
// An answer waits for the settings file's sync, which a loaded disk can hold for seconds.
httplib::Client frontend() {
    httplib::Client client("127.0.0.1", 80);
    // A service that is not listening yet should fail quickly, while an accepted request may take
    // long to answer.
    client.set_connection_timeout(2s);
    client.set_read_timeout(60s);
    return client;
}
}  // namespace

std::optional<nlohmann::json> getJson(const std::string& path) {
    const auto result = frontend().Get(path);
    // Any status other than 200 counts as no answer, even if its body is JSON.
    if (!result || result->status != 200) return std::nullopt;
    // The false turns parse exceptions off; malformed text then comes back as a discarded value,
    // tested below.
    auto body = nlohmann::json::parse(result->body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
}

std::pair<int, std::string> postForAnswer(const std::string& path, const std::string& body) {
    const auto result = frontend().Post(path, body, "application/json");
    // No HTTP status is 0, so a failed exchange stays distinct from an error reply such as 404.
    return result ? std::pair{result->status, result->body} : std::pair{0, std::string{}};
}

int post(const std::string& path, const std::string& body) {
    return postForAnswer(path, body).first;
}

ServiceFixture::ServiceFixture() {
    std::string pattern = (fs::temp_directory_path() / "kx-service-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _folder = pattern;
}

ServiceFixture::~ServiceFixture() {
    std::error_code ignored;
    // The error_code overload reports failures without throwing, which matters inside a
    // destructor.
    fs::remove_all(_folder, ignored);
}

nlohmann::json ServiceFixture::settings(const std::string& environmentCode) const {
    return {{"serverSettings",
             {{"ip", "127.0.0.1"},
              {"port", _receiver.port()},
              {"sendDataOnGenlockSignal", false},
              {"sendDataFrequency", 100.0}}},
            {"trackerSettings",
             {{"cameraId", 7}, {"environmentCode", environmentCode}, {"placementCode", _placement.code()}}},
            {"loggerSettings", {{"consoleLevel", 2}}}};
}

void ServiceFixture::writeSettings(const nlohmann::json& settings) const {
    // The temporary stream closes at the end of the statement, so the text has been handed to the
    // system before the function returns.
    std::ofstream(_folder / "settings.json") << settings.dump(4);
}

std::string ServiceFixture::settingsFileText() const {
    std::ifstream in(_folder / "settings.json");
    // Stream buffer iterators keep whitespace, so the text is exact. A file that cannot be opened
    // reads as empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ServiceFixture::awaitTruth(const Simulator& sim, std::chrono::seconds limit) {
    return awaitTruthOn(_receiver, sim, limit);
}

std::string ServiceFixture::awaitTruthOn(FreeDSocket& receiver, const Simulator& sim, std::chrono::seconds limit) {
    std::string last = "no packet";
    const bool near = KxTest::eventually(
        [&] {
            drain();
            const auto packet = receiver.next(1s);
            // The truth is read after the packet, so on a moving track it can be some steps newer;
            // the tolerance or a later try has to absorb that.
            const auto truth = sim.truth();
            // last keeps its earlier text here, so "no packet" is also the result when only the
            // truth was never readable.
            if (!packet || !truth) return false;
            last = differences(*packet, expectedFields(*truth, _placement));
            return last.empty();
        },
        limit);
    return near ? std::string{} : last;
}

std::string trackingState() {
    const auto record = getJson("/trackingStatus");
    // A missing key also gives empty text. The body has to be a JSON object, because value()
    // throws on other types.
    return record ? record->value("trackingState", "") : "";
}

bool ServiceFixture::awaitSilence(FreeDSocket& receiver) {
    return KxTest::eventually(
        [&] {
            drain();
            receiver.drain();
            // Only a packet that decodes breaks the silence; next skips refused datagrams.
            return !receiver.next(1s);
        },
        30s);
}

void ServiceFixture::drain() {
    // The pointer is not owned: a test that sets it must keep the process alive through every wait
    // that drains.
    if (_drained != nullptr) _drained->poll();
}

std::size_t countLogged(KxTest::ChildProcess& service, std::size_t from, const std::string& level,
                        const std::string& text) {
    service.poll();
    // The text must directly follow the level and one space: "[error] disk" does not match a line
    // reading "[error] the disk".
    const std::string needle = "[" + level + "] " + text;
    std::size_t count = 0;
    for (std::size_t at = service.out().find(needle, from); at != std::string::npos;
         at = service.out().find(needle, at + 1)) {
        ++count;
    }
    return count;
}

bool printedAfter(const KxTest::ChildProcess& service, std::size_t offset, const std::string& text) {
    // Unlike countLogged, this does not poll, so it sees just the output already taken in.
    return service.out().find(text, offset) != std::string::npos;
}

}  // namespace ServiceTest
