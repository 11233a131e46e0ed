/*
 * Checks the text that a prefixed logger writes by capturing standard output while it logs. The
 * log level is shared by the whole process, so the first test raises it to Debug and sets it back
 * to Off, and the second expects it to be Off.
 */
#include "StdoutCapture.h"

#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/core/CustomLogger.h>
#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/core/Log.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace Kestrovanix::DeviceNetwork;

namespace {

// Drops each line's header up to the first "] ", so "[info] N [0x1a2b] hi" becomes "N [0x1a2b]
// hi". Later brackets stay because only the first match counts.
std::vector<std::string> messagesOf(const std::string& output) {
    std::vector<std::string> messages;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

TEST(CustomLoggerTest, NodeMessagesCarryTheSessionPrefix) {
    const CustomLogger<uint64_t> node(Log::getLogger(), NodeLogPrefix, 0x1A2B);
    Log::setLogLevel(LogLevel::Debug);
    StdoutCapture capture;
    node.log(spdlog::level::info, "Node is ready");
    // The uint8_t must print as the number 3, not as a character.
    node.log(spdlog::level::debug, "Stream {} size {}", uint8_t{3}, uint64_t{4096});
    node.log(spdlog::level::warn, "Task {}", IDeviceFilter::iid);
    node.log(spdlog::level::err, "Text {}", "abc");
    // Trace lies below Debug, so this line is missing from the expected list.
    node.log(spdlog::level::trace, "below the level {}", 1);
    const std::string output = capture.finish();
    Log::setLogLevel(LogLevel::Off);

    EXPECT_EQ(messagesOf(output), (std::vector<std::string>{
                                      "N [0x1a2b] Node is ready",
                                      "N [0x1a2b] Stream 3 size 4096",
                                      "N [0x1a2b] Task \"9e6bdb45-e7cb-4f46-a5ee-ce7353a734c9\"",
                                      "N [0x1a2b] Text abc",
                                  }));
}

TEST(CustomLoggerTest, NothingIsWrittenWhileLoggingIsOff) {
    const CustomLogger<uint64_t> node(Log::getLogger(), NodeLogPrefix, 1);
    StdoutCapture capture;
    // Even critical, the highest severity, must be suppressed.
    node.log(spdlog::level::critical, "Node {} is busy.", 5);
    EXPECT_EQ(capture.finish(), "");
}

}  // namespace
