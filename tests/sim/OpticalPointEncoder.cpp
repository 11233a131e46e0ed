/*
 * Encodes frames of tracked points, sending a point as a small difference to a reference point
 * where it can and in full otherwise. startFrame() turns the current list into the reference, then
 * sendPoints() walks the new points and the reference side by side, with _index as the place in
 * the reference. Neighbouring points of the same form are gathered in a run that flush() sends as
 * one message. The order of messages carries meaning, so a waiting run must go out before any
 * other message.
 */
#include "kestrovanix/sim/OpticalPointEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Kestrovanix::Sim {

namespace {

constexpr size_t GroupLimit = 8;

// x, y wrap at 65536 and the size code at 256: the difference that the host adds back.
struct Difference {
    int dx;
    int dy;
    int dsize;

    // The limits of signed 10-bit and 4-bit numbers; appendDiff() keeps just those bits, so a
    // larger difference would lose its upper ones.
    bool fits() const { return dx >= -512 && dx <= 511 && dy >= -512 && dy <= 511 && dsize >= -8 && dsize <= 7; }
};

// The narrow casts take the short way round the wrap: x from 65530 to 4 gives -65526, which
// becomes 10.
Difference difference(const TrackedPoint& from, const TrackedPoint& to) {
    return {static_cast<int16_t>(static_cast<uint16_t>(to.x - from.x)),
            static_cast<int16_t>(static_cast<uint16_t>(to.y - from.y)),
            static_cast<int8_t>(static_cast<uint8_t>(to.sizeCode - from.sizeCode))};
}

// Byte 0: dx bits 7-0; byte 1: dy bits 7-0; byte 2: dx bits 9-8 in bits 1-0, dy bits 9-8 in
// bits 3-2, dsize in bits 7-4.
void appendDiff(Bytes& out, const Difference& d) {
    out.push_back(static_cast<uint8_t>(d.dx & 0xFF));
    out.push_back(static_cast<uint8_t>(d.dy & 0xFF));
    // With dx = -3, dy = 5 and dsize = -1 the three bytes are 0xFD, 0x05 and 0xF3.
    out.push_back(static_cast<uint8_t>((d.dx >> 8 & 0x3) | (d.dy >> 8 & 0x3) << 2 | (d.dsize & 0xF) << 4));
}

// x and y little-endian, then the size code.
void appendPoint(Bytes& out, const TrackedPoint& p) {
    out.push_back(static_cast<uint8_t>(p.x));
    out.push_back(static_cast<uint8_t>(p.x >> 8));
    out.push_back(static_cast<uint8_t>(p.y));
    out.push_back(static_cast<uint8_t>(p.y >> 8));
    out.push_back(p.sizeCode);
}

uint16_t wireCoordinate(float pixel, float extent) {
    // Pixels count from 1: of 640, pixel 1 gives 0, 321 gives 32768 and 641 gives 65535. The clamp
    // must precede the cast, which is undefined for values outside the target type.
    const double value = std::round((static_cast<double>(pixel) - 1.0) / extent * 65535.0);
    return static_cast<uint16_t>(std::clamp(value, 0.0, 65535.0));
}

// Size in pixels of a size code: ((m + 32) * 2^e - 32) * 4 / 256.
double sizeOfCode(unsigned code) {
    const unsigned e = code >> 5, m = code & 31;
    // Code 0 is 0 pixels, code 32 is (64 - 32) / 64 = 0.5 and code 255 is (63 * 128 - 32) / 64 =
    // 125.5.
    return (static_cast<double>((m + 32) << e) - 32.0) / 64.0;
}

}  // namespace

TrackedPoint trackedPoint(uint32_t marker, float x, float y, float size) {
    TrackedPoint point;
    point.marker = marker;
    point.x = wireCoordinate(x, 640.0f);
    point.y = wireCoordinate(y, 480.0f);
    unsigned best = 0;
    // Searches for the nearest size; a tie keeps the lower code, and sizes above 125.5 end at code
    // 255.
    for (unsigned code = 1; code < 256; ++code)
        if (std::abs(sizeOfCode(code) - size) < std::abs(sizeOfCode(best) - size)) best = code;
    point.sizeCode = static_cast<uint8_t>(best);
    return point;
}

void OpticalPointEncoder::startFrame(uint64_t value, TaskOutput& out) {
    flush(out);
    Bytes payload;
    for (int k = 0; k < 8; ++k) payload.push_back(static_cast<uint8_t>(value >> (8 * k)));
    out.send(TrackingMessage::FrameStart, payload);
    // The old reference is swapped out and cleared, so its storage can serve the new frame.
    std::swap(_reference, _current);
    _current.clear();
    _index = 0;
}

// An index past the end of the reference is allowed and simply does not match, which lets
// sendPoints() look ahead without checks of its own.
bool OpticalPointEncoder::matches(size_t reference, const TrackedPoint& point) const {
    return !_inFull && reference < _reference.size() && _reference[reference].marker == point.marker &&
           difference(_reference[reference], point).fits();
}

void OpticalPointEncoder::sendPoints(std::span<const TrackedPoint> points, TaskOutput& out) {
    auto queue = [&](Form form, const TrackedPoint& point) {
        // A run holds one form and at most eight points: ten differences in a row go out as eight
        // and two.
        if (_runCount > 0 && (_runForm != form || _runCount == GroupLimit)) flush(out);
        _runForm = form;
        if (form == Form::Diff) {
            // Uses _index as it stands, so a point must be queued before _index moves on.
            appendDiff(_run, difference(_reference[_index], point));
        } else {
            appendPoint(_run, point);
        }
        ++_runCount;
    };
    // The order of the tests matters: with reference A B and points B A, the test for a vanished
    // point would also accept B, so the swap is tried first. The search looks one place ahead;
    // with reference A B C D and points C D, both go in full.
    for (size_t t = 0; t < points.size();) {
        const TrackedPoint& point = points[t];
        const TrackedPoint* next = t + 1 < points.size() ? &points[t + 1] : nullptr;
        if (matches(_index, point)) {
            // The point at its reference: a difference (i + 1).
            queue(Form::Diff, point);
            produce(point);
            _index += 1;
            t += 1;
        } else if (next != nullptr && matches(_index + 1, point) && matches(_index, *next)) {
            // Two neighbours swapped: the first against reference i + 1, the second against i.
            flush(out);
            Bytes payload;
            appendDiff(payload, difference(_reference[_index + 1], point));
            appendDiff(payload, difference(_reference[_index], *next));
            out.send(TrackingMessage::PointDiffCross, payload);
            produce(point);
            produce(*next);
            _index += 2;
            t += 2;
        } else if (matches(_index + 1, point)) {
            // The reference at i vanished: skip it, then a difference to i + 1.
            flush(out);
            Bytes payload;
            appendDiff(payload, difference(_reference[_index + 1], point));
            out.send(TrackingMessage::PointDiffIncrement, payload);
            produce(point);
            // Reference A B C with points B C: A is skipped and B used, so C meets its own
            // reference next.
            _index += 2;
            t += 1;
        } else if (next != nullptr && matches(_index, *next)) {
            // An inserted point (no reference consumed), then the next one's difference to i.
            flush(out);
            Bytes payload;
            appendPoint(payload, point);
            appendDiff(payload, difference(_reference[_index], *next));
            out.send(TrackingMessage::PointNew, payload);
            produce(point);
            produce(*next);
            // Reference A B with points X A B: X uses no reference and A uses the first, so B is
            // next in step.
            _index += 1;
            t += 2;
        } else {
            // In full: it takes the place of the reference at i.
            queue(Form::Full, point);
            produce(point);
            // May run past the end of the reference when there are more points than before; the
            // remaining ones then go in full.
            _index += 1;
            t += 1;
        }
    }
    flush(out);
}

void OpticalPointEncoder::flush(TaskOutput& out) {
    if (_runCount == 0) return;
    const uint8_t first = _runForm == Form::Diff ? TrackingMessage::PointDiff : TrackingMessage::Point;
    // The message number carries the count: a run of three is sent as first + 2.
    out.send(static_cast<uint8_t>(first + _runCount - 1), _run);
    _run.clear();
    _runCount = 0;
}

// Puts the visible points in the order of the reference, which keeps differences possible, and
// appends the new ones in their given order. Reference A B C and visible C D A give A C D. The
// taken flags keep a repeated marker from using the same point twice.
std::vector<TrackedPoint> OpticalPointEncoder::inPreviousOrder(std::span<const TrackedPoint> visible) const {
    std::vector<TrackedPoint> ordered;
    std::vector<bool> taken(visible.size(), false);
    for (const TrackedPoint& reference : _reference) {
        for (size_t k = 0; k < visible.size(); ++k) {
            if (!taken[k] && visible[k].marker == reference.marker) {
                ordered.push_back(visible[k]);
                taken[k] = true;
                break;
            }
        }
    }
    for (size_t k = 0; k < visible.size(); ++k)
        if (!taken[k]) ordered.push_back(visible[k]);
    return ordered;
}

// Drops a waiting run unsent. With both lists empty, the points of the next frame find no
// reference and go in full.
void OpticalPointEncoder::reset() {
    _reference.clear();
    _current.clear();
    _index = 0;
    _run.clear();
    _runCount = 0;
}

}  // namespace Kestrovanix::Sim
