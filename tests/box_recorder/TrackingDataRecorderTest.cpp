/*
 * Drives the recorder through the calls a sender makes and those a web page makes, then checks the
 * JSON its recordings become. Most samples carry their number both in position x and in time_ns,
 * so a test can tell which ones were kept and in what order. A recording is opened with
 * startRecording, filled through onSendTrackingData, and read either as a shared view or as a
 * dump. The JSON tests hold the piecewise writer to the text of the equivalent nlohmann document.
 * The last test runs all these calls from several threads at once.
 */
#include "recorder/TrackingDataRecorder.h"
#include "settings/SettingsJson.h"

#include <kestrovanix/testsupport/AllocationCounter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Kestrovanix::TrackingDataRecorder;
using Kestrovanix::Zyl::Tracking::State;
using Clock = std::chrono::steady_clock;

// The number goes into position x. A float holds whole numbers exactly up to 2^24, so 100001
// survives the conversion.
State sampleNumber(int n) {
    State state;
    state.pose.position = {float(n), 0.0f, 0.0f};
    state.stability.stage = 2;
    return state;
}

// No clock is read: the count given here is the one expected back as time_ns.
Clock::time_point at(std::int64_t ns) {
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

// One sample more than the recorder holds: number 1 is dropped, so index 0 holds 2 and index 99999
// holds 100001.
TEST(TrackingDataRecorder, KeepsTheLatestHundredThousandSamples) {
    TrackingDataRecorder recorder;
    recorder.startRecording();
    for (int n = 1; n <= 100001; ++n) recorder.onSendTrackingData(sampleNumber(n), at(n), std::nullopt);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 100000u);
    EXPECT_TRUE(recorder.getState().enabled);
    const auto dump = recorder.getRecordedDump();
    ASSERT_EQ(dump.timestamps.size(), 100000u);
    EXPECT_EQ(dump.timestamps.front().inputState.pose.position.x(), 2.0f);
    // Mismatches are added up and checked once, since an EXPECT in the loop could print a hundred
    // thousand failures.
    std::size_t outOfOrder = 0;
    for (std::size_t i = 0; i < dump.timestamps.size(); ++i) outOfOrder += dump.timestamps[i].time_ns != i + 2;
    EXPECT_EQ(outOfOrder, 0u);

    // A new recording after the oldest wrapped starts from empty, oldest first again.
    recorder.startRecording();
    for (int n = 7; n <= 9; ++n) recorder.onSendTrackingData(sampleNumber(n), at(n), std::nullopt);
    const auto again = recorder.getRecordedDump();
    ASSERT_EQ(again.timestamps.size(), 3u);
    EXPECT_EQ(again.timestamps.front().time_ns, 7u);
    EXPECT_EQ(again.timestamps.back().time_ns, 9u);
}

// A tracking restart and the sender's end both stop the recording but keep its samples; only a new
// start empties it. Samples 1 and 3 arrive while nothing is recorded, so they never count.
TEST(TrackingDataRecorder, RecordsOnlyWhileRecording) {
    TrackingDataRecorder recorder;
    recorder.onSendTrackingData(sampleNumber(1), at(1), std::nullopt);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 0u);
    recorder.startRecording();
    recorder.onSendTrackingData(sampleNumber(2), at(2), std::nullopt);
    recorder.onTrackingRestart();
    EXPECT_FALSE(recorder.isRecording());
    recorder.onSendTrackingData(sampleNumber(3), at(3), std::nullopt);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 1u);
    recorder.startRecording();
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 0u);
    recorder.onSendTrackingData(sampleNumber(4), at(4), std::nullopt);
    recorder.onFinalize();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 1u);
}

// What the sender calls stays in place: neither a sample nor the stop of a full recording
// allocates, and every reader of the stopped recording shares its samples.
TEST(TrackingDataRecorder, AStoppedRecordingIsSharedNotCopied) {
    TrackingDataRecorder recorder;
    recorder.startRecording();
    // The start stays outside the counted block, so whatever it allocates is not held against the
    // sender. Sample 100001 brings the replacing of the oldest sample into the count as well.
    EXPECT_EQ(KxTest::allocationsOf([&] {
                  for (int n = 1; n <= 100001; ++n) recorder.onSendTrackingData(sampleNumber(n), at(n), std::nullopt);
                  recorder.onTrackingRestart();
              }),
              0u);
    const auto first = recorder.getRecording();
    const auto second = recorder.getRecording();
    ASSERT_EQ(first->size(), 100000u);
    // Equal addresses show that both views read the same storage; equal values would also pass for
    // a copy.
    EXPECT_EQ(&(*first)[0], &(*second)[0]);
    // Index 0 is the oldest sample kept, also after the recording has wrapped.
    EXPECT_EQ((*first)[0].time_ns, 2u);
    EXPECT_EQ((*first)[99999].time_ns, 100001u);

    // A start while they are held records elsewhere.
    recorder.startRecording();
    recorder.onSendTrackingData(sampleNumber(7), at(7), std::nullopt);
    recorder.stopRecording();
    EXPECT_EQ((*first)[0].time_ns, 2u);
    const auto third = recorder.getRecording();
    ASSERT_EQ(third->size(), 1u);
    EXPECT_EQ((*third)[0].time_ns, 7u);
}

// What a download takes is the recording it stopped, whatever starts after it.
TEST(TrackingDataRecorder, StopAndTakeHandsOverTheRecordingItStopped) {
    TrackingDataRecorder recorder;
    recorder.startRecording();
    for (int n = 1; n <= 3; ++n) recorder.onSendTrackingData(sampleNumber(n), at(n), std::nullopt);
    // Stopping and taking is one call because a start from another thread could otherwise slip in
    // between and empty the recording.
    const auto taken = recorder.stopAndTakeRecording();
    EXPECT_FALSE(recorder.isRecording());
    ASSERT_EQ(taken->size(), 3u);
    EXPECT_EQ(&(*taken)[0], &(*recorder.getRecording())[0]);
    // This way of stopping must work out the suggestion too, as stopRecording does.
    EXPECT_TRUE(recorder.getFilterThresholdSuggestion());

    recorder.startRecording();
    recorder.onSendTrackingData(sampleNumber(9), at(9), std::nullopt);
    ASSERT_EQ(taken->size(), 3u);
    EXPECT_EQ((*taken)[0].time_ns, 1u);
    EXPECT_EQ((*taken)[2].time_ns, 3u);

    // From a stopped recorder it takes the samples kept.
    recorder.stopRecording();
    const auto kept = recorder.stopAndTakeRecording();
    EXPECT_FALSE(recorder.isRecording());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].time_ns, 9u);
}

TEST(TrackingDataRecorder, AViewTakenWhileRecordingKeepsWhatWasThere) {
    TrackingDataRecorder recorder;
    TrackerSettings settings;
    settings.cameraId = 4;
    recorder.onConstructed(settings);
    recorder.startRecording();
    recorder.onSendTrackingData(sampleNumber(1), at(1), std::nullopt);
    // The view fixes its length and its settings at this moment. The recorder goes on to two
    // samples and camera 5, while the view stays at one sample and camera 4.
    const auto view = recorder.getRecording();
    recorder.onSendTrackingData(sampleNumber(2), at(2), std::nullopt);
    settings.cameraId = 5;
    recorder.onConstructed(settings);
    ASSERT_EQ(view->size(), 1u);
    EXPECT_EQ((*view)[0].time_ns, 1u);
    EXPECT_EQ(view->settings().cameraId, 4);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 2u);
    EXPECT_EQ(view->toDump().timestamps.size(), 1u);
}

TEST(TrackingDataRecorder, SuggestsTheLargestMotionOfTheLastRecording) {
    TrackingDataRecorder recorder;
    recorder.startRecording();
    recorder.stopRecording();
    // Without samples there is no suggestion, and the dump still has an empty array, not null.
    EXPECT_FALSE(recorder.getFilterThresholdSuggestion());
    EXPECT_EQ(nlohmann::json(recorder.getRecordedDump())["timestamps"], nlohmann::json::array());

    recorder.startRecording();
    State moving;
    moving.velocity = {3.0f, 4.0f, 0.0f};
    moving.localAngularVelocity = {0.0f, 0.0f, 2.0f};
    State slower;
    slower.velocity = {1.0f, 0.0f, 0.0f};
    slower.localAngularVelocity = {0.0f, 1.0f, 0.0f};
    recorder.onSendTrackingData(slower, at(1), std::nullopt);
    // The fastest sample is neither first nor last, and it carries a slower filtered state. The
    // values expected are those of its input state.
    recorder.onSendTrackingData(moving, at(2), slower);
    recorder.onSendTrackingData(slower, at(3), std::nullopt);
    recorder.stopRecording();
    // Angular speed comes first: (0, 0, 2) has length 2, and the velocity (3, 4, 0) has length 5.
    // Both lengths are 1 for the slower state.
    const Kestrovanix::FilterThresholdSuggestion expected{2.0f, 5.0f};
    EXPECT_EQ(recorder.getFilterThresholdSuggestion(), expected);
    // A second stop with nothing running must leave the suggestion and the samples alone.
    recorder.stopRecording();
    EXPECT_EQ(recorder.getFilterThresholdSuggestion(), expected);
    EXPECT_EQ(recorder.getState().recordedSamplesCount, 3u);

    recorder.startRecording();
    // The old suggestion is gone as soon as a new recording starts, before its first sample.
    EXPECT_FALSE(recorder.getFilterThresholdSuggestion());
}

TEST(TrackingDataRecorder, DumpCarriesTheSettingsOfTheLastSender) {
    TrackingDataRecorder recorder;
    // Before a sender has reported its settings, the dump carries the defaults. No recording has
    // to be started for either check.
    EXPECT_EQ(recorder.getRecordedDump().settings, TrackerSettings{});
    TrackerSettings settings;
    settings.cameraId = 7;
    settings.extrapolationTime = 0.01f;
    recorder.onConstructed(settings);
    EXPECT_EQ(recorder.getRecordedDump().settings, settings);
    EXPECT_EQ(nlohmann::json(recorder.getRecordedDump())["settings"], nlohmann::json(settings));
}

TEST(TrackingDumpJson, OneSampleIsWrittenExactly) {
    State state;
    // Floats are widened to double before they are written, so 0.01f appears as
    // 0.009999999776482582 and 0.1f below as 0.10000000149011612.
    state.pose.position = {0.01f, 1.0f, -2.5f};
    state.pose.rotation = {0.5f, -0.5f, 0.25f, 0.75f};  // x, y, z, w
    state.velocity = {3.0f, 4.0f, 0.0f};
    state.localAngularVelocity = {0.0f, 0.0f, 2.0f};
    state.stability = {2, 0.1f};
    const Kestrovanix::TrackingTimestamp sample{state, std::nullopt, 123456789012345ull};
    // Keys come out in alphabetical order, which puts w before x in the rotation.
    const std::string stateText =
        R"({"localAngularVelocity":{"x":0.0,"y":0.0,"z":2.0},)"
        R"("pose":{"position":{"x":0.009999999776482582,"y":1.0,"z":-2.5},)"
        R"("rotation":{"w":0.75,"x":0.5,"y":-0.5,"z":0.25}},)"
        R"("stability":{"stage":2,"value":0.10000000149011612},"velocity":{"x":3.0,"y":4.0,"z":0.0}})";
    // The sample has no filtered state, so its input state is written in that place too and the
    // same text is expected twice.
    EXPECT_EQ(nlohmann::json(sample).dump(),
              R"({"filteredState":)" + stateText + R"(,"inputState":)" + stateText + R"(,"time_ns":123456789012345})");

    // Only the stage differs, so a 3 can come from nowhere but the filtered state.
    State filtered = state;
    filtered.stability.stage = 3;
    EXPECT_EQ(nlohmann::json(Kestrovanix::TrackingTimestamp{state, filtered, 1})["filteredState"]["stability"]["stage"],
              3);
    EXPECT_EQ(nlohmann::json(Kestrovanix::TrackingDataRecorderState{true, 5}).dump(),
              R"({"enabled":true,"recordedSamplesCount":5})");
}

TEST(TrackingDumpJson, TheStreamedTextEqualsTheDocument) {
    Kestrovanix::TrackingDump dump;
    dump.settings.cameraId = 3;
    // With no samples yet, this covers the empty array. The three added next cover the separators,
    // and the middle one has a filtered state of its own.
    EXPECT_EQ(Kestrovanix::dumpToJsonText(dump), nlohmann::json(dump).dump());
    for (int n = 0; n < 3; ++n)
        dump.timestamps.push_back({sampleNumber(n), n == 1 ? std::optional(sampleNumber(9)) : std::nullopt, 10u * n});
    EXPECT_EQ(Kestrovanix::dumpToJsonText(dump), nlohmann::json(dump).dump());

    nlohmann::json withVersion = dump;
    withVersion["appVersion"] = "1.0.0-rc.4";
    // The extra member's value is passed as finished JSON text, hence the quotes inside the raw
    // string. The writer must also place it where the document's sorted keys have it, before
    // settings.
    EXPECT_EQ(Kestrovanix::dumpToJsonText(dump, {{"appVersion", R"("1.0.0-rc.4")"}}), withVersion.dump());
}

TEST(TrackingDumpJson, ASharedRecordingIsWrittenInPiecesUntilAWriteFails) {
    TrackingDataRecorder recorder;
    recorder.startRecording();
    for (int n = 0; n < 2000; ++n)
        recorder.onSendTrackingData(sampleNumber(n), at(10 * n),
                                    n % 3 ? std::optional(sampleNumber(-n)) : std::nullopt);
    recorder.stopRecording();
    const auto recording = recorder.getRecording();
    const std::vector<std::pair<std::string, std::string>> version = {{"appVersion", R"("1.0.0-rc.4")"}};
    std::string text;
    std::size_t pieces = 0;
    // The callback gets the text piece by piece and returns whether to go on.
    EXPECT_TRUE(Kestrovanix::writeDumpJson(*recording, version, [&](std::string_view piece) {
        text += piece;
        ++pieces;
        return true;
    }));
    EXPECT_EQ(text, Kestrovanix::dumpToJsonText(recording->toDump(), version));
    // Shows that the text was not handed over in one block.
    EXPECT_GT(pieces, 10u);

    pieces = 0;
    // The first call makes pieces 1, and 1 > 2 is false, so the write fails at once. A writer that
    // carried on would push the count past 1.
    EXPECT_FALSE(Kestrovanix::writeDumpJson(*recording, {}, [&](std::string_view) { return ++pieces > 2; }));
    EXPECT_EQ(pieces, 1u);
}

// The calls interleave freely, so little can be checked about the result; the test is about their
// running together. The sender decides the length: its 20000 samples end, it sets done, and the
// other loops run out.
TEST(TrackingDataRecorder, SenderAndWebThreadsTogether) {
    TrackingDataRecorder recorder;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int n = 0; n < 20000; ++n) recorder.onSendTrackingData(sampleNumber(n), at(n), std::nullopt);
        done = true;
    });
    std::thread web([&] {
        while (!done) {
            recorder.startRecording();
            recorder.getRecordedDump();
            recorder.stopRecording();
            recorder.getState();
            recorder.getFilterThresholdSuggestion();
        }
    });
    std::thread builder([&] {
        while (!done) recorder.onConstructed(TrackerSettings{});
    });
    // A download reads its recording while the others start, stop and record.
    std::atomic<std::uint64_t> read{0};
    // Adding up the times makes this thread touch each sample of its view. The sum is atomic
    // because the downloader adds to it too.
    std::thread reader([&] {
        while (!done) {
            const auto recording = recorder.getRecording();
            for (std::size_t i = 0; i < recording->size(); ++i) read += (*recording)[i].time_ns;
        }
    });
    // This thread also stops recordings, so a stop can come from here or from the web thread while
    // the other is starting one.
    std::thread downloader([&] {
        while (!done) {
            const auto recording = recorder.stopAndTakeRecording();
            for (std::size_t i = 0; i < recording->size(); ++i) read += (*recording)[i].time_ns;
        }
    });
    sender.join();
    web.join();
    builder.join();
    reader.join();
    downloader.join();
    // How many samples remain depends on the last start and stop, so only the number sent can
    // serve as a bound.
    EXPECT_LE(recorder.getState().recordedSamplesCount, 20000u);
}

}  // namespace
