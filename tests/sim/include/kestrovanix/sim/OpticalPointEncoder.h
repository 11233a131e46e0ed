#pragma once
// Device side of the tracking task's image points: the tracker's compression of the points of
// each camera frame against the points of the previous one. Written from the protocol tables
// and kept apart from the library's decoder, so that a misreading is caught, not shared.
//
//   OpticalPointEncoder encoder;
//   encoder.startFrame(frameNumber, out);            // message 0
//   encoder.sendPoints(encoder.inPreviousOrder(visible), out);
//
// The encoder mirrors the host's state (the previous frame's points, the current frame's, the
// reference index), so whatever order the points come in, the host decodes exactly these
// points in this order. It sends each point in the smallest form that the state allows:
// a difference to the reference at the index when the point shows the same marker and dx, dy
// fit -512..511 (mod 65536) and dsize -8..7; a skip-then-difference when the reference at the
// index vanished; a crossed pair for two neighbours that swapped; a new point followed by the
// difference of the next one; otherwise the point in full. Runs of differences and of full
// points go in groups of up to eight.

#include "kestrovanix/sim/Tasks.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Kestrovanix::Sim {

// Device-to-host message ids of the tracking task, with their payload sizes.
namespace TrackingMessage {
constexpr uint8_t FrameStart = 0;           // u64, 8 bytes
constexpr uint8_t Temperature = 1;          // f32, 4 bytes
constexpr uint8_t Gyroscope = 2;            // 3 x s16, 6 bytes
constexpr uint8_t Accelerometer2 = 3;       // 3 x s16 at 2 g; 4, 5, 6 at 4, 8, 16 g
constexpr uint8_t Point = 7;                // n full points (5 bytes each): id 7 + n - 1, n = 1..8
constexpr uint8_t PointNew = 15;            // a full point, then a difference: 8 bytes
constexpr uint8_t PointDiff = 16;           // n differences (3 bytes each): id 16 + n - 1
constexpr uint8_t PointDiffIncrement = 24;  // one difference after a skipped reference
constexpr uint8_t PointDiffCross = 25;      // two differences of swapped neighbours
constexpr size_t PointSize = 5;
constexpr size_t DiffSize = 3;
}  // namespace TrackingMessage

// One image point as the tracker reports it, with the marker it shows. x and y run over the
// image width and height (0..65535); the size code has the exponent in bits 7-5 and the
// mantissa in bits 4-0.
struct TrackedPoint {
    uint32_t marker = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t sizeCode = 0;

    friend bool operator==(const TrackedPoint&, const TrackedPoint&) = default;
};

// A point at pixel (x, y) of the 640 x 480 image, size in pixels: the nearest wire values
// (the host reads x as x / 65535 * 640 + 1, y likewise over 480, and the size code as
// ((m + 32) * 2^e - 32) / 64 pixels).
TrackedPoint trackedPoint(uint32_t marker, float x, float y, float size);

class OpticalPointEncoder {
public:
    // inFull: every point goes in full, never as a difference (the host decodes both alike).
    explicit OpticalPointEncoder(bool inFull = false) : _inFull(inFull) {}

    // Sends frameStart(value); the points sent since the previous start become the reference.
    void startFrame(uint64_t value, TaskOutput& out);

    // Sends points of the current frame, in this order (a frame may take several calls).
    void sendPoints(std::span<const TrackedPoint> points, TaskOutput& out);

    // The points as the tracker lists them: those whose marker was in the previous frame in
    // that frame's order, then the new ones in the given order. Call after startFrame.
    std::vector<TrackedPoint> inPreviousOrder(std::span<const TrackedPoint> visible) const;

    // Forgets both frames, as at the start of a task.
    void reset();

private:
    enum class Form { Full, Diff };

    bool matches(size_t reference, const TrackedPoint& point) const;
    void flush(TaskOutput& out);
    void produce(const TrackedPoint& point) { _current.push_back(point); }

    bool _inFull;
    std::vector<TrackedPoint> _reference;  // the previous frame, as the host holds it
    std::vector<TrackedPoint> _current;    // this frame so far
    size_t _index = 0;                     // the host's reference index
    // A run of full points or differences not yet sent.
    Form _runForm = Form::Full;
    std::vector<uint8_t> _run;
    size_t _runCount = 0;
};

}  // namespace Kestrovanix::Sim
