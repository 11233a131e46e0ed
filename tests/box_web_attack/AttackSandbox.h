#pragma once
// The service program from the output folder as an outsider on the studio network would attack it,
// in network, host-name and mount namespaces of the test program's own: port 80 and the host name
// are the sandbox's, /etc is an overlay that takes the service's writes, /var/log is a folder of the
// test, and stand-ins for the system programs (shutdown, hostnamectl, apt-get, ...) come first in
// PATH and record their calls.

#include <kestrovanix/testsupport/ChildProcess.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace KxTest {

// Made once, before any thread starts: every thread and child of the test program lives in it.
class AttackSandbox : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // Empty when the namespaces are there, else why not (the tests are skipped then).
    static const std::string& unavailable();
    static const std::filesystem::path& root();
    static std::filesystem::path standins() { return root() / "standins"; }
    static std::filesystem::path logFolder() { return root() / "varlog"; }
};

// What a request got back; status 0 when it got no answer.
struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
};

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

// The service on port 80 of the sandbox, with settings in a folder of its own.
class AttackTest : public ::testing::Test {
protected:
    static constexpr const char* hostName = "kx-attack-box";

    void SetUp() override;
    void TearDown() override;

    void writeSettings(const std::string& text);
    std::filesystem::path settingsFile() const { return _folder / "settings.json"; }
    // Starts the service and waits until its web frontend answers.
    void startService();
    // Ends it with SIGINT: exit code 0 and no sanitizer report.
    void stopService();
    void expectNoSanitizerReport();
    // Whatever the service printed so far, on standard output and on standard error.
    const std::string& output();
    std::string errors() const;

    Reply request(const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                  const std::string& body = {}, const std::string& contentType = "application/json");
    Reply get(const std::string& path) { return request("GET", path); }
    Reply post(const std::string& path, const std::string& body, const std::string& contentType = "application/json") {
        return request("POST", path, {}, body, contentType);
    }
    // The stand-ins' calls, one a line.
    std::string standinCalls() const;
    void setShutdownStatus(int status);

    std::filesystem::path _folder;
    std::optional<ChildProcess> _service;
    std::string _output;
};

}  // namespace KxTest
