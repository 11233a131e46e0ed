// The FreeD output on loopback: what a render host receives, the broadcast option, the network
// status bits of each failure and the log line of a refused datagram.
#include "FakeGpio.h"
#include "freed/FreeD_D1.h"
#include "freed/Server.h"
#include "led/LedController.h"
#include "settings/SettingsProvider.h"
#include "status/AppStatus.h"
#include "status/NetworkSubsystemStatus.h"
#include "status/RunFailureLog.h"

#include <kestrovanix/boxtest/LogRecorder.h>
#include <kestrovanix/boxtest/TestApplication.h>
#include <kestrovanix/sockets/NetworkException.h>
#include <kestrovanix/sockets/SocketErrorException.h>
#include <kestrovanix/testsupport/Failure.h>
#include <kestrovanix/testsupport/FreeDDecoder.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace Net = Kestrovanix::Networking;
namespace FreeD = Kestrovanix::FreeDProtocol;

// A render host on an ephemeral port of the given address.
class Receiver {
public:
    // Port 0 has the system pick a free port, so parallel runs do not collide. port() can give it
    // to a sender because the bind is done by the time the constructor returns.
    explicit Receiver(const Net::IPAddress& address)
        : _socket(Net::AddressFamily::InterNetwork, Net::SocketType::Dgram, Net::ProtocolType::Udp) {
        _socket.Bind(Net::IPEndPoint(address, 0));
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(_socket.LocalEndPoint().Port()); }

    // Empty when nothing arrives within two seconds.
    std::optional<std::vector<std::uint8_t>> receive() {
        // The wait is in microseconds. Polling first turns a lost datagram into an empty result,
        // where a bare receive could block the test for good.
        if (!_socket.Poll(2'000'000, Net::SelectMode::SelectRead)) return std::nullopt;
        // Far larger than the 29 bytes of a packet, so a datagram that is too long shows in its
        // size instead of being cut to the expected one.
        std::array<std::uint8_t, 256> buffer{};
        Net::IPEndPoint from;
        const int n = _socket.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()), Net::SocketFlags::None, from);
        return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
    }

private:
    Net::Socket _socket;
};

class ServerTest : public testing::Test {
protected:
    // The lambda holds its own copy of the settings; nullopt plays a provider that has none. The
    // log, the status bits and the failure record belong to the fixture, so a second server made
    // in the same test carries on from what the first one left there.
    std::unique_ptr<Server> makeServer(std::optional<Settings> settings) {
        return std::make_unique<Server>(
            _logger, [settings] { return settings; }, _networkStatus, _failures);
    }

    static Settings sendingTo(const char* address, std::uint16_t port, bool broadcast = false) {
        Settings settings;
        settings.serverSettings.ip = Net::IPAddress::Parse(address);
        settings.serverSettings.port = port;
        settings.serverSettings.broadcast = broadcast;
        return settings;
    }

    // The descriptors of this process's datagram sockets whose broadcast option is on.
    static int broadcastSockets() {
        // Walks the descriptor numbers instead of asking the server for its socket. A number that
        // is closed or is no socket fails the first getsockopt and is skipped.
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            int type = 0, on = 0;
            socklen_t length = sizeof type;
            if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
            // getsockopt writes the size it used back into length, so it is set afresh before the
            // second call.
            length = sizeof on;
            if (::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &length) == 0 && on == 1) ++count;
        }
        return count;
    }

    // Declared before _logger, which is built on it; members are initialised in this order.
    std::shared_ptr<KxTest::LogRecorder> _log = std::make_shared<KxTest::LogRecorder>();
    std::shared_ptr<spdlog::logger> _logger = KxTest::recordingLogger(_log);
    std::shared_ptr<NetworkSubsystemStatus> _networkStatus = std::make_shared<NetworkSubsystemStatus>(nullptr);
    RunFailureLog _failures;
};

TEST_F(ServerTest, SendsEachPacketAsOneDatagramThatDecodesToTheState) {
    Receiver host(Net::IPAddress::Loopback());
    auto server = makeServer(sendingTo("127.0.0.1", host.port()));
    for (int i = 0; i < 3; ++i) {
        Kestrovanix::Zyl::Tracking::State state{};
        // Values a float holds exactly, so the decoded numbers can be compared with ==. They come
        // back a thousandfold with the last two axes exchanged: 1.25 as z 1250, -2.0 as y -2000,
        // and 0.5 * i as x 0, 500 and 1000.
        state.pose.position = {0.5f * i, 1.25f, -2.0f};
        FreeD::Packet packet{};
        FreeD::encodeFreeD_D1(state, 9, std::nullopt, i, std::nullopt, packet);
        server->send(packet.data(), static_cast<int>(packet.size()), std::chrono::steady_clock::now());

        const auto datagram = host.receive();
        ASSERT_TRUE(datagram);
        ASSERT_EQ(datagram->size(), 29u);
        // The checksum byte is 0x40 less the sum of the others, modulo 256, so the sum over the
        // whole datagram, checksum included, comes to 0x40.
        unsigned sum = 0;
        for (const std::uint8_t b : *datagram) sum += b;
        EXPECT_EQ(sum % 256, 0x40u);
        const auto decoded = KxTest::decodeFreeD(*datagram);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->cameraId, 9);
        EXPECT_EQ(decoded->x, 500.0 * i);
        EXPECT_EQ(decoded->y, -2000.0);
        EXPECT_EQ(decoded->z, 1250.0);
        EXPECT_EQ(decoded->zoom, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(_networkStatus->bits.load(), 0);
    // Destroyed here so that the destructor's trace line is in the log before it is counted.
    server.reset();
    EXPECT_EQ(_log->count(spdlog::level::trace, "Server::Server()"), 1u);
    EXPECT_EQ(_log->count(spdlog::level::trace, "Server::~Server()"), 1u);
}

TEST_F(ServerTest, BroadcastReachesAHostOnTheWildcardAddress) {
    Receiver host(Net::IPAddress::Any());
    // Counted beforehand because the process may hold other broadcast sockets; the test looks at
    // the difference alone.
    const int before = broadcastSockets();
    auto server = makeServer(sendingTo("127.255.255.255", host.port(), true));
    // Checked before the first send: the constructor has already switched the option on.
    EXPECT_EQ(broadcastSockets(), before + 1);
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    server->send(bytes.data(), 3, {});
    const auto datagram = host.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 3u);
    EXPECT_EQ(_networkStatus->bits.load(), 0);
}

TEST_F(ServerTest, AFailedSendSetsBitTwoAndPassesOnUntilASendGoesOutAgain) {
    Receiver host(Net::IPAddress::Any());
    auto server = makeServer(sendingTo("127.255.255.255", host.port(), false));
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    // Without the broadcast option the system refuses a broadcast destination, which makes the
    // send fail without any real network fault.
    EXPECT_EQ(KxTest::thrownText<Net::SocketErrorException>([&] { server->send(bytes.data(), 3, {}); }),
              "Socket error");
    EXPECT_EQ(_networkStatus->bits.load(), 1 << 2);

    // The send bit goes with the next datagram out; another bit is not the send's to clear.
    _networkStatus->setBit(1, true);
    // A new server on the same status object: the bits stand at 2 + 4 = 6 before its send and at 2
    // after it. The failed send delivered nothing, so what the host receives is this datagram.
    auto recovered = makeServer(sendingTo("127.0.0.1", host.port(), false));
    recovered->send(bytes.data(), 3, {});
    EXPECT_TRUE(host.receive());
    EXPECT_EQ(_networkStatus->bits.load(), 1 << 1);
}

// Each run builds a server of its own; the line names what "Socket error" does not, at error level
// when its reason or destination changed, after a run has sent packets, and after another failure.
TEST_F(ServerTest, ARefusedDatagramIsLoggedWithReasonAndDestinationOncePerDistinctFailure) {
    // What happens to the failure record between two runs; it decides whether a repeated failure
    // counts as new.
    enum class Between { nothing, packetsSent, otherFailure };
    const struct {
        Between between;  // since the run before
        std::uint16_t port;
        // Traced through the rows: the first refusal on port 9 is an error and its repeat is
        // debug. Port 10 is an error, and so is port 9 after it, since the comparison is with the
        // failure just before and not with all earlier ones. Clearing the record or putting
        // another failure in between makes the same refusal an error again, and its next repeat is
        // debug.
        spdlog::level::level_enum level;
    } runs[] = {{Between::nothing, 9, spdlog::level::err},      {Between::nothing, 9, spdlog::level::debug},
                {Between::nothing, 10, spdlog::level::err},     {Between::nothing, 9, spdlog::level::err},
                {Between::packetsSent, 9, spdlog::level::err},  {Between::nothing, 9, spdlog::level::debug},
                {Between::otherFailure, 9, spdlog::level::err}, {Between::nothing, 9, spdlog::level::debug}};
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(i);
        // Clearing stands for a run that sent packets, after which the same failure is news again.
        if (runs[i].between == Between::packetsSent) _failures.clear();
        if (runs[i].between == Between::otherFailure) _failures.record("the genlock input cannot be opened");
        // A broadcast address without the broadcast option: the system refuses the datagram.
        auto server = makeServer(sendingTo("127.255.255.255", runs[i].port));
        const std::string what =
            KxTest::thrownText<Net::SocketErrorException>([&] { server->send(bytes.data(), 3, {}); });
        EXPECT_EQ(what, "Socket error");
        // Read while the server is still alive: its destructor logs a trace line, which would
        // otherwise be the last one.
        const std::vector<KxTest::LogLine> lines = _log->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "Server::send: cannot send to 127.255.255.255:" + std::to_string(runs[i].port) +
                                         ": Permission denied");
        EXPECT_EQ(lines.back().level, runs[i].level);
        // As the run loop does with the run's failure.
        _failures.record(what);
    }
}

TEST_F(ServerTest, NoSettingsIsAnErrorWithoutABit) {
    // The constructor itself throws, before any send. Missing settings are not a network failure,
    // so the bits stay 0.
    EXPECT_EQ(KxTest::thrownText<std::runtime_error>([&] { makeServer(std::nullopt); }),
              "Server::Server(): failed to get settings");
    EXPECT_EQ(_networkStatus->bits.load(), 0);
}

TEST_F(ServerTest, ASocketTheSystemRefusesSetsBitZero) {
    // In a child: with no descriptor left to give, the socket cannot be created.
    const auto refusedSocket = [this] {
        // Descriptors already open stay usable, but no new one can be had. An unprivileged process
        // cannot raise the hard limit again, so this must not run in the test process itself.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
        const std::string text =
            KxTest::thrownText<Net::NetworkException>([&] { makeServer(sendingTo("127.0.0.1", 40000)); });
        // The exit code carries the verdict to the parent, where a failed expectation in the child
        // would not be counted: 0 when both the text and the bits are right, else 1. _Exit leaves
        // without running destructors or exit handlers.
        std::_Exit(text == "Failed to create socket" && _networkStatus->bits.load() == 1 ? 0 : 1);
    };
    EXPECT_EXIT(refusedSocket(), testing::ExitedWithCode(0), "");
}

// The product's way in: the settings from the application's provider, the bits on its board.
class ServerInApplicationTest : public testing::Test {
protected:
    ServerInApplicationTest() {
        // mkdtemp replaces the six X in place with a unique suffix, so it needs a writable string
        // and not a temporary's constant text.
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_freed_XXXXXX").string();
        _folder = ::mkdtemp(pattern.data());
        // The location is static and so outlives the fixture; it has to be set before start()
        // builds a provider, and the destructor puts the product's location back.
        SettingsProvider::setDefaultSettingsFileLocation(_folder.string() + "/");
    }
    ~ServerInApplicationTest() override {
        // The application holds a plain pointer to the provider, so it goes first. The folder is
        // removed last, with an error code so that a failed removal does not throw from the
        // destructor.
        _app.reset();
        _provider.reset();
        SettingsProvider::setDefaultSettingsFileLocation(SettingsProvider::productSettingsFileLocation);
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }

    void start(const ServerSettings& server) {
        Settings settings;
        settings.serverSettings = server;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // provider built next finds the whole file. A second start() overwrites the first one's
        // settings.
        std::ofstream(_folder / SettingsProvider::defaultSettingsFileName) << Settings::toJsonString(settings, 4);
        // This destroys any earlier provider, so an application still pointing to it must be reset
        // before start() is called again.
        _provider = std::make_unique<SettingsProvider>(_logger);
        KxTest::TestApplication::Parts parts;
        parts.logger = _logger;
        parts.settingsProvider = _provider.get();
        parts.ledController = &_led;
        parts.appStatus = &_status;
        _app.emplace(parts);
    }

    std::filesystem::path _folder;
    std::shared_ptr<spdlog::logger> _logger = KxTest::recordingLogger(std::make_shared<KxTest::LogRecorder>());
    // Declared ahead of the LED controller so that the fake is installed before it is built. The
    // application comes last and is therefore destroyed before everything it points to.
    KxTest::FakeGpio& _fake = KxTest::FakeGpio::install();
    LedController _led{LedThreads::None};
    AppStatus _status{_led, [] { return std::vector<Utils::InterfaceAddress>{}; }};
    std::unique_ptr<SettingsProvider> _provider;
    std::optional<KxTest::TestApplication> _app;
};

TEST_F(ServerInApplicationTest, SendsToTheConfiguredHostAndFlagsTheBoard) {
    Receiver host(Net::IPAddress::Any());
    ServerSettings server;
    server.ip = Net::IPAddress::Parse("127.255.255.255");
    server.port = host.port();
    server.broadcast = true;
    start(server);
    {
        // Built without arguments, the server takes its parts from the running application. The
        // inner scope ends it before that application is reset.
        Server output;
        const std::array<std::uint8_t, 2> bytes{0xD1, 0x2F};
        output.send(bytes.data(), 2, {});
        EXPECT_TRUE(host.receive());
        EXPECT_EQ(_status.networkStatus->bits.load(), 0);
    }

    server.broadcast = false;
    // Reset first because start() replaces the provider. Address and port stay the same, so the
    // broadcast flag alone turns the working send into a refused one.
    _app.reset();
    start(server);
    Server output;
    const std::array<std::uint8_t, 2> bytes{0xD1, 0x2F};
    EXPECT_THROW(output.send(bytes.data(), 2, {}), Net::SocketErrorException);
    // The board was seen at 0 after the first send, so bit 2 comes from this refusal.
    EXPECT_EQ(_status.networkStatus->bits.load(), 1 << 2);
}

}  // namespace
