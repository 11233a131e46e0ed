#include "protocol/OpticalPointsCompression.h"

#include <cmath>
#include <limits>
#include <utility>

namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::OpticalPointsCompression {

using Tracking2::OpticalPoint;
using Tracking2::OpticalPointDiff;

ImageProcessing::OpticalPoint decode(const OpticalPoint& point) {
    const std::uint32_t exponent = point.sizeCode >> HostStream::MantissaWidth;
    const std::uint32_t mantissa = point.sizeCode & ((1u << HostStream::MantissaWidth) - 1);
    ImageProcessing::OpticalPoint decoded;
    decoded.size = ((mantissa << exponent) + 32 * ((1u << exponent) - 1)) * HostStream::SizeFactor;
    decoded.x = std::fma(static_cast<float>(point.x) / 65535.0f, 640.0f, 1.0f);
    decoded.y = std::fma(static_cast<float>(point.y) / 65535.0f, 480.0f, 1.0f);
    return decoded;
}

OpticalPoint apply(const OpticalPoint& reference, const OpticalPointDiff& diff) {
    OpticalPoint point;
    point.x = static_cast<std::uint16_t>(reference.x + diff.dx());
    point.y = static_cast<std::uint16_t>(reference.y + diff.dy());
    point.sizeCode = static_cast<std::uint8_t>(reference.sizeCode + diff.dsize());
    return point;
}

class HostStream::Producer {
public:
    explicit Producer(HostStream& stream) : _stream(stream) {}

    // Appends the point to the current list and, unless the target refused one before in this
    // message, hands it over decoded.
    void produce(const OpticalPoint& point) {
        _stream._current.push_back(point);
        if (_failure) return;
        try {
            _stream._target.opticalPoint(decode(point));
        } catch (...) {
            _failure = std::current_exception();
        }
    }
    // The reference at the index, with the difference applied, produced; the index moves on.
    void produceAtIndex(const OpticalPointDiff& diff) {
        produce(apply(_stream._reference[static_cast<std::size_t>(_stream._index)], diff));
        _stream.advance();
    }
    // The first refusal, thrown once the message is decoded.
    void finish() {
        if (_failure) std::rethrow_exception(_failure);
    }

private:
    HostStream& _stream;
    std::exception_ptr _failure;
};

void HostStream::advance(std::int32_t steps) {
    // Only a frame of two billion messages could reach the limit; the index then stays past
    // every reference.
    _index = _index > std::numeric_limits<std::int32_t>::max() - steps ? std::numeric_limits<std::int32_t>::max()
                                                                       : _index + steps;
}

void HostStream::frameStart(const std::uint64_t& value) {
    std::swap(_reference, _current);
    _current.clear();
    _index = 0;
    _target.frameStart(value);
}

void HostStream::temperature(const float& value) {
    _target.temperature(value);
}
void HostStream::gyroscope(const Tracking2::RawSample& sample) {
    _target.gyroscope(sample);
}
void HostStream::accelerometer2(const Tracking2::RawSample& sample) {
    _target.accelerometer2(sample);
}
void HostStream::accelerometer4(const Tracking2::RawSample& sample) {
    _target.accelerometer4(sample);
}
void HostStream::accelerometer8(const Tracking2::RawSample& sample) {
    _target.accelerometer8(sample);
}
void HostStream::accelerometer16(const Tracking2::RawSample& sample) {
    _target.accelerometer16(sample);
}

void HostStream::opticalPoint(const OpticalPoint& point) {
    fullPoints(&point, 1);
}

void HostStream::fullPoints(const OpticalPoint* points, int count) {
    Producer producer(*this);
    for (int k = 0; k < count; ++k) {
        // A full point takes the place of the reference at the index.
        advance();
        producer.produce(points[k]);
    }
    producer.finish();
}

void HostStream::opticalPointDiff(const OpticalPointDiff& diff) {
    differences(&diff, 1);
}

void HostStream::differences(const OpticalPointDiff* diffs, int count) {
    Producer producer(*this);
    for (int k = 0; k < count; ++k)
        if (hasReference(_index)) producer.produceAtIndex(diffs[k]);
    producer.finish();
}

void HostStream::opticalPointDiffIncrement(const Tracking2::OpticalPointDiffIncrement& message) {
    // One reference is skipped in any case.
    advance();
    if (!hasReference(_index)) return;
    Producer producer(*this);
    producer.produceAtIndex(message.diff);
    producer.finish();
}

void HostStream::opticalPointNew(const Tracking2::OpticalPointNew& message) {
    Producer producer(*this);
    // A point that was not in the previous frame: no reference consumed.
    producer.produce(message.point);
    if (hasReference(_index)) producer.produceAtIndex(message.diff);
    producer.finish();
}

void HostStream::opticalPointDiffCross(const Tracking2::OpticalPointDiffCross& message) {
    if (!hasReference(static_cast<std::int64_t>(_index) + 1)) return;
    const auto index = static_cast<std::size_t>(_index);
    const OpticalPoint first = apply(_reference[index + 1], message.first);
    const OpticalPoint second = apply(_reference[index], message.second);
    Producer producer(*this);
    producer.produce(first);
    advance();
    producer.produce(second);
    advance();
    producer.finish();
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Zyl::OpticalPointsCompression
