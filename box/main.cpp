/*
 * Starts the program in one of two modes: with -ledtest it runs the LED test and returns its
 * result, otherwise it hands the environment's settings over and stays in the Application's run().
 */
#include "Application.h"
#include "LedTest.h"
#include "TerminateSignals.h"
#include "tracking/TrackingDataProvider.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

bool cmdOptionExists(char** begin, char** end, const std::string& option) {
    // Comparing with a std::string compares the characters; two char pointers would compare
    // addresses.
    return std::find(begin, end, option) != end;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty gives an empty string, not nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Read once, before anything else; the product's unit sets neither.
    const std::optional<std::string> settingsFolder = environmentValue("KESTROVANIX_NORVO_SETTINGS_DIR");
    const std::optional<std::string> trackerAddress = environmentValue("KESTROVANIX_NORVO_TRACKER_IP");

    if (cmdOptionExists(argv, argv + argc, "-ledtest")) {
        // The test needs no application: a signal only prints its line.
        const TerminateSignals signals(std::cout, [] {});
        return runLedTest(std::cout, LedThreads::Run, ledTestPause);
    }

    TrackingDataProvider::setTrackerAddress(trackerAddress);
    Application::Options options;
    if (settingsFolder) options.settingsFolder = *settingsFolder;
    Application::setOptions(std::move(options));
    // Set up before run() and alive until main returns, so a signal during the run leads to
    // terminate().
    const TerminateSignals signals(std::cout, [] { Application::getInstance().terminate(); });
    Application::getInstance().run();
    return 0;
}
