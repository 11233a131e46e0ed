/*
 * Turns recordings into JSON text. The to_json overloads sit in the namespaces of their types,
 * where nlohmann::json finds them by argument-dependent lookup, and they nest from a sample down
 * to its vectors. One template writes the document in pieces, either gathered into a string or
 * passed to the caller's function, so that a long recording need not exist as one JSON tree.
 */
#include "recorder/TrackingDump.h"

#include "recorder/TrackingRecording.h"

#include "settings/SettingsJson.h"

#include <algorithm>
#include <utility>

namespace KestrovanixMath {

void to_json(nlohmann::json& j, const vector<float, 3>& v) {
    j = nlohmann::json{{"x", double(v.x())}, {"y", double(v.y())}, {"z", double(v.z())}};
}

void to_json(nlohmann::json& j, const quaternion<float>& q) {
    j = nlohmann::json{{"w", double(q.w)}, {"x", double(q.x)}, {"y", double(q.y)}, {"z", double(q.z)}};
}

void to_json(nlohmann::json& j, const poseP3Q<float>& pose) {
    j = nlohmann::json{{"position", pose.position}, {"rotation", pose.rotation}};
}

}  // namespace KestrovanixMath

namespace Kestrovanix {

namespace Zyl::Tracking {

void to_json(nlohmann::json& j, const Stability& stability) {
    j = nlohmann::json{{"stage", stability.stage}, {"value", double(stability.value)}};
}

void to_json(nlohmann::json& j, const State& state) {
    j = nlohmann::json{{"pose", state.pose},
                       {"velocity", state.velocity},
                       {"localAngularVelocity", state.localAngularVelocity},
                       {"stability", state.stability}};
}

}  // namespace Zyl::Tracking

void to_json(nlohmann::json& j, const TrackingDataRecorderState& state) {
    j = nlohmann::json{{"enabled", state.enabled}, {"recordedSamplesCount", state.recordedSamplesCount}};
}

void to_json(nlohmann::json& j, const TrackingTimestamp& timestamp) {
    j = nlohmann::json{{"inputState", timestamp.inputState},
                       {"time_ns", timestamp.time_ns},
                       {"filteredState", timestamp.filteredState.value_or(timestamp.inputState)}};
}

void to_json(nlohmann::json& j, const TrackingDump& dump) {
    j = nlohmann::json{{"settings", dump.settings}, {"timestamps", dump.timestamps}};
}

namespace {

// samples: size() and operator[], oldest first.
template <typename Samples>
bool writeJsonPieces(const TrackerSettings& trackerSettings, const Samples& samples,
                     const std::vector<std::pair<std::string, std::string>>& extra,
                     const std::function<bool(std::string_view)>& write) {
    constexpr std::size_t pieceSize = 64 * 1024;
    // Must outlive members, which holds pointers to this text and to the values in extra.
    const std::string settings = nlohmann::json(trackerSettings).dump();
    // Member texts by key; the timestamps (no text here) are written one at a time.
    std::vector<std::pair<std::string, const std::string*>> members;
    // The values are copied into the output as they are, so they must already be valid JSON text;
    // the keys are quoted and escaped when written.
    for (const auto& [key, value] : extra) members.emplace_back(key, &value);
    members.emplace_back("settings", &settings);
    members.emplace_back("timestamps", nullptr);
    // Matches the key order of a default nlohmann::json object: an extra "name" comes before
    // "settings" and "timestamps". Equal keys are not merged; both are written, the extra one
    // first.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string piece = "{";
    const auto passOnFull = [&] {
        // Text is appended whole before this test, so a piece passed on here holds at least 65536
        // bytes and can exceed that by the last text added. A false from write ends the output at
        // once, leaving the document incomplete.
        if (piece.size() < pieceSize) return true;
        const bool written = write(piece);
        piece.clear();
        return written;
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) piece += ',';
        piece += nlohmann::json(members[i].first).dump();
        piece += ':';
        if (members[i].second != nullptr) {
            piece += *members[i].second;
            if (!passOnFull()) return false;
            continue;
        }
        piece += '[';
        for (std::size_t t = 0; t < samples.size(); ++t) {
            if (t != 0) piece += ',';
            // The JSON tree of one sample is gone before the next is built, which keeps memory use
            // independent of the recording's length.
            piece += nlohmann::json(samples[t]).dump();
            if (!passOnFull()) return false;
        }
        piece += ']';
    }
    piece += '}';
    // Passes on the remainder, which is never empty because it holds at least the closing brace.
    return write(piece);
}

}  // namespace

std::string dumpToJsonText(const TrackingDump& dump, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string text;
    // The result needs no check, as this function never refuses a piece.
    writeJsonPieces(dump.settings, dump.timestamps, extra, [&](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

bool writeDumpJson(const TrackingRecording& recording, const std::vector<std::pair<std::string, std::string>>& extra,
                   const std::function<bool(std::string_view)>& write) {
    return writeJsonPieces(recording.settings(), recording, extra, write);
}

}  // namespace Kestrovanix
