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
    append_(TrackingTimestamp{inputState, filteredState, static_cast<std::uint64_t>(ns)});
}

void TrackingDataRecorder::append_(TrackingTimestamp sample) {
    // A sample that passed the flag test before the first start ever made the ring is dropped.
    if (_samples.empty()) return;
    _samples[(_head + _count) % maxSamples] = std::move(sample);
    if (_count < maxSamples) {
        ++_count;
    } else {
        _head = (_head + 1) % maxSamples;
    }
}

std::vector<TrackingTimestamp> TrackingDataRecorder::copySamples_() const {
    std::vector<TrackingTimestamp> copy;
    copy.reserve(_count);
    const std::size_t firstPart = std::min(_count, maxSamples - _head);
    copy.insert(copy.end(), _samples.begin() + _head, _samples.begin() + _head + firstPart);
    copy.insert(copy.end(), _samples.begin(), _samples.begin() + (_count - firstPart));
    return copy;
}

bool TrackingDataRecorder::isRecording() const {
    return _recording.load();
}

void TrackingDataRecorder::startRecording() {
    // Made outside the lock: the sender waits on it for every sample.
    bool made = false;
    {
        const std::lock_guard lock(_mutex);
        made = !_samples.empty();
    }
    std::vector<TrackingTimestamp> ring(made ? 0 : maxSamples);
    const std::lock_guard lock(_mutex);
    if (_samples.empty()) _samples.swap(ring);
    _recording = true;
    _suggestion.reset();
    _head = 0;
    _count = 0;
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
    return {_recording.load(), static_cast<std::uint32_t>(_count)};
}

TrackingDump TrackingDataRecorder::getRecordedDump() const {
    const std::lock_guard lock(_mutex);
    return {_settings, copySamples_()};
}

std::optional<FilterThresholdSuggestion> TrackingDataRecorder::getFilterThresholdSuggestion() const {
    const std::lock_guard lock(_mutex);
    return _suggestion;
}

}  // namespace Kestrovanix
