#pragma once

#include "recorder/TrackingDump.h"
#include "recorder/TrackingRecording.h"
#include "sender/TrackingDataSender.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Kestrovanix {

// Records what the sender sends, for download, and suggests the filter's velocity thresholds
// from the largest motion of the last stopped recording. The sender's thread feeds it and stops it
// on a tracking restart; web workers start, stop and read it. Nothing the sender calls copies the
// samples or waits for a reader: readers share the stopped recording (getRecording), and the
// suggestion is worked out by whoever reads it.
class TrackingDataRecorder : public TrackingDataSender::IEventCallback {
public:
    static constexpr std::size_t maxSamples = 100000;

    void onConstructed(const TrackerSettings& settings) override;
    void onFinalize() override;
    void onTrackingRestart() override;
    void onSendTrackingData(const Zyl::Tracking::State& inputState, const std::chrono::steady_clock::time_point& time,
                            const std::optional<Zyl::Tracking::State>& filteredState) override;

    bool isRecording() const;
    // Discards the previous samples and suggestion. Makes a new ring while a reader holds the old
    // one.
    void startRecording();
    // The samples stay; the suggestion is due from them when the recording holds any, recording
    // or not.
    void stopRecording();
    TrackingDataRecorderState getState() const;
    // The recording as a shared, read-only view: see TrackingRecording.
    std::shared_ptr<const TrackingRecording> getRecording() const;
    // stopRecording and getRecording in one step: the view is always of the recording this call
    // stopped (or of the one kept, when none was running), never of one started meanwhile.
    std::shared_ptr<const TrackingRecording> stopAndTakeRecording();
    // A copy of the recording with the settings in force now, independent of the recorder.
    TrackingDump getRecordedDump() const;
    // Works a due suggestion out on the caller's thread, over the shared recording.
    std::optional<FilterThresholdSuggestion> getFilterThresholdSuggestion() const;

private:
    // The caller holds _mutex.
    void begin_();
    void stop_();
    void append_(const TrackingTimestamp& sample);
    std::shared_ptr<const TrackingRecording> view_() const;

    mutable std::mutex _mutex;
    TrackerSettings _settings;  // guarded by _mutex, as is everything below but _recording
    // Made by the first start, so that appending a sample never allocates.
    std::shared_ptr<TrackingSampleRing> _ring;
    std::size_t _head = 0;  // the oldest sample's index
    std::size_t _count = 0;
    std::atomic<bool> _recording{false};
    std::uint64_t _starts = 0;
    mutable std::optional<FilterThresholdSuggestion> _suggestion;
    // A stop kept samples whose suggestion is not worked out yet.
    mutable bool _suggestionDue = false;
};

}  // namespace Kestrovanix
