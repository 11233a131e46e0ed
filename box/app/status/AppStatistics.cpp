/*
 * Renders a snapshot of the send statistics as a JSON object, with the genlock state as text.
 */
#include "status/AppStatistics.h"

namespace {

const char* genlockText(GenlockState state) {
    switch (state) {
        case GenlockState::Off:
            return "Off";
        case GenlockState::On:
            return "On";
        case GenlockState::NoSignal:
            return "No signal";
    }
    return "";
}

}  // namespace

nlohmann::json AppStatistics::toJson(const AppStatistics& statistics) {
    // Floats widen to double exactly, so 0.1f is dumped as 0.10000000149011612; a NaN is dumped as
    // null.
    return {{"genlocked", genlockText(statistics.genlockState)},
            {"minFrequency", static_cast<double>(statistics.minFrequency)},
            {"averageFrequency", static_cast<double>(statistics.averageFrequency)},
            {"maxFrequency", static_cast<double>(statistics.maxFrequency)}};
}
