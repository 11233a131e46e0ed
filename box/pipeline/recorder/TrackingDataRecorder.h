#pragma once

#include "recorder/TrackingDump.h"
#include "sender/TrackingDataSender.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace Kestrovanix {

// Records what the sender sends, for download, and suggests the filter's velocity thresholds
// from the largest motion of the last stopped recording. The sender's thread feeds it; web
// workers start, stop and read it.
class TrackingDataRecorder : public TrackingDataSender::IEventCallback {
public:
    static constexpr std::size_t maxSamples = 100000;

    void onConstructed(const TrackerSettings& settings) override;
    void onFinalize() override;
    void onTrackingRestart() override;
    void onSendTrackingData(const Zyl::Tracking::State& inputState, const std::chrono::steady_clock::time_point& time,
                            const std::optional<Zyl::Tracking::State>& filteredState) override;

    bool isRecording() const;
    // Discards the previous samples and suggestion.
    void startRecording();
    // Sets the suggestion when the queue holds samples, recording or not.
    void stopRecording();
    TrackingDataRecorderState getState() const;
    TrackingDump getRecordedDump() const;
    std::optional<FilterThresholdSuggestion> getFilterThresholdSuggestion() const;

private:
    // Oldest first from _head, wrapping; the caller holds _mutex.
    void append_(TrackingTimestamp sample);
    std::vector<TrackingTimestamp> copySamples_() const;

    mutable std::mutex _mutex;
    TrackerSettings _settings;  // guarded by _mutex
    // A ring of maxSamples, made by the first start, so that appending a sample never allocates.
    std::vector<TrackingTimestamp> _samples;  // guarded by _mutex, as are the two below
    std::size_t _head = 0;
    std::size_t _count = 0;
    std::atomic<bool> _recording{false};
    std::optional<FilterThresholdSuggestion> _suggestion;  // guarded by _mutex
};

}  // namespace Kestrovanix
