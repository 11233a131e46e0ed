/*
 * Keeps the latest samples in a fixed-size ring that the sender fills while a recording runs.
 * Stopping leaves the samples in place, so readers can share the ring without a copy, and a start
 * either reuses the ring or replaces it when readers still hold it. The mutex guards this state,
 * while long work such as allocating a ring or scanning for the suggestion is done outside it.
 */
#include "recorder/TrackingDataRecorder.h"

#include <kestrovanix/math/vector.h>

#include <algorithm>
#include <utility>

namespace Kestrovanix {

namespace {

FilterThresholdSuggestion suggestionFor(const TrackingRecording& recording) {
    FilterThresholdSuggestion suggestion;
    for (std::size_t i = 0; i < recording.size(); ++i) {
        const Zyl::Tracking::State& input = recording[i].inputState;
        // The two maxima are independent and may come from different samples. They are taken from
        // the input state, not the filtered one.
        suggestion.velocity = std::max(suggestion.velocity, KestrovanixMath::magnitude(input.velocity));
        suggestion.localAngularVelocity =
            std::max(suggestion.localAngularVelocity, KestrovanixMath::magnitude(input.localAngularVelocity));
    }
    return suggestion;
}

}  // namespace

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
    // Spares the sender the lock while nothing is recorded.
    if (!_recording.load()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::lock_guard lock(_mutex);
    // A stop between the test above and the lock wins: a stopped recording never changes, as its
    // readers may hold it.
    if (!_recording.load()) return;
    append_(TrackingTimestamp{inputState, filteredState, static_cast<std::uint64_t>(ns)});
}

void TrackingDataRecorder::append_(const TrackingTimestamp& sample) {
    // With _head 0 and _count 5 the sample goes to index 5. In a full ring the index is that of
    // the oldest sample, which is overwritten, and _head then moves on to the next oldest.
    _ring->samples[(_head + _count) % maxSamples] = sample;
    if (_count < maxSamples) {
        ++_count;
    } else {
        _head = (_head + 1) % maxSamples;
    }
}

bool TrackingDataRecorder::isRecording() const {
    return _recording.load();
}

void TrackingDataRecorder::startRecording() {
    std::shared_ptr<TrackingSampleRing> fresh;
    std::shared_ptr<TrackingSampleRing> old;  // both freed after the lock
    std::unique_lock lock(_mutex);
    // Tested again after each relocking, since another start may have put in a ring or the readers
    // may have finished meanwhile. The ring made here then goes unused.
    while (!_ring || _ring->readers.load(std::memory_order_acquire) != 0) {
        if (fresh) {
            old = std::exchange(_ring, std::move(fresh));
            break;
        }
        // Made outside the lock, which the sender takes for every sample.
        lock.unlock();
        fresh = std::make_shared<TrackingSampleRing>(maxSamples);
        lock.lock();
    }
    begin_();
}

void TrackingDataRecorder::begin_() {
    _recording = true;
    _suggestion.reset();
    _suggestionDue = false;
    _head = 0;
    _count = 0;
    // Tells a suggestion still being worked out that its samples are from an earlier recording.
    ++_starts;
}

void TrackingDataRecorder::stopRecording() {
    const std::lock_guard lock(_mutex);
    stop_();
}

void TrackingDataRecorder::stop_() {
    _recording = false;
    // An empty recording has nothing to suggest from. Stopping again marks kept samples due once
    // more, which only repeats the same calculation.
    if (_count > 0) _suggestionDue = true;
}

std::shared_ptr<const TrackingRecording> TrackingDataRecorder::stopAndTakeRecording() {
    const std::lock_guard lock(_mutex);
    // Stopping first lets view_() share the ring instead of copying it, and the single lock keeps
    // another start from coming between.
    stop_();
    return view_();
}

TrackingDataRecorderState TrackingDataRecorder::getState() const {
    const std::lock_guard lock(_mutex);
    return {_recording.load(), static_cast<std::uint32_t>(_count)};
}

std::shared_ptr<const TrackingRecording> TrackingDataRecorder::view_() const {
    if (!_recording) return std::make_shared<const TrackingRecording>(_settings, _ring, _head, _count);
    // The sender still writes into the ring.
    auto copy = std::make_shared<TrackingSampleRing>(_count);
    // Unrolls the ring so that the oldest sample lands at index 0: with _head 3 and a full ring,
    // copy index 0 comes from 3 and copy index 99999 from 2.
    for (std::size_t i = 0; i < _count; ++i) copy->samples[i] = _ring->samples[(_head + i) % maxSamples];
    return std::make_shared<const TrackingRecording>(_settings, std::move(copy), 0, _count);
}

std::shared_ptr<const TrackingRecording> TrackingDataRecorder::getRecording() const {
    const std::lock_guard lock(_mutex);
    return view_();
}

TrackingDump TrackingDataRecorder::getRecordedDump() const {
    return getRecording()->toDump();
}

std::optional<FilterThresholdSuggestion> TrackingDataRecorder::getFilterThresholdSuggestion() const {
    std::shared_ptr<const TrackingRecording> recording;
    std::uint64_t starts = 0;
    {
        const std::lock_guard lock(_mutex);
        if (!_suggestionDue) return _suggestion;
        recording = view_();
        starts = _starts;
    }
    // Runs without the lock, so that a pass over up to 100000 samples does not hold up the sender.
    const FilterThresholdSuggestion suggestion = suggestionFor(*recording);
    const std::lock_guard lock(_mutex);
    // A start meanwhile discarded these samples and their suggestion.
    if (_suggestionDue && starts == _starts) {
        _suggestion = suggestion;
        _suggestionDue = false;
    }
    return _suggestion;
}

}  // namespace Kestrovanix
