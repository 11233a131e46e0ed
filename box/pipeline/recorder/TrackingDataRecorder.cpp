#include "recorder/TrackingDataRecorder.h"

#include <kestrovanix/math/vector.h>

#include <algorithm>

namespace Kestrovanix {

void TrackingDataRecorder::onConstructed(const TrackerSettings& settings) {
    const std::lock_guard lock(_mutex);
    _settings = settings;
}

void TrackingDataRecorder::onFinalize() {
    stopRecording();
}

void TrackingDataRecorder::onTrackingRestart() {
    stopRecording();
}

void TrackingDataRecorder::onSendTrackingData(const Zyl::Tracking::State& inputState,
                                              const std::chrono::steady_clock::time_point& time,
                                              const std::optional<Zyl::Tracking::State>& filteredState) {
    if (!_recording.load()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::lock_guard lock(_mutex);
    if (_samples.size() >= maxSamples) _samples.pop_front();
    _samples.push_back(TrackingTimestamp{inputState, filteredState, static_cast<std::uint64_t>(ns)});
}

bool TrackingDataRecorder::isRecording() const {
    return _recording.load();
}

void TrackingDataRecorder::startRecording() {
    const std::lock_guard lock(_mutex);
    _recording = true;
    _suggestion.reset();
    _samples.clear();
}

void TrackingDataRecorder::stopRecording() {
    _recording = false;
    const TrackingDump dump = getRecordedDump();
    if (dump.timestamps.empty()) return;
    FilterThresholdSuggestion suggestion;
    for (const TrackingTimestamp& sample : dump.timestamps) {
        suggestion.velocity = std::max(suggestion.velocity, KestrovanixMath::magnitude(sample.inputState.velocity));
        suggestion.localAngularVelocity = std::max(suggestion.localAngularVelocity,
                                                   KestrovanixMath::magnitude(sample.inputState.localAngularVelocity));
    }
    const std::lock_guard lock(_mutex);
    _suggestion = suggestion;
}

TrackingDataRecorderState TrackingDataRecorder::getState() const {
    const std::lock_guard lock(_mutex);
    return {_recording.load(), static_cast<std::uint32_t>(_samples.size())};
}

TrackingDump TrackingDataRecorder::getRecordedDump() const {
    const std::lock_guard lock(_mutex);
    return {_settings, std::vector<TrackingTimestamp>(_samples.begin(), _samples.end())};
}

std::optional<FilterThresholdSuggestion> TrackingDataRecorder::getFilterThresholdSuggestion() const {
    const std::lock_guard lock(_mutex);
    return _suggestion;
}

}  // namespace Kestrovanix
