#pragma once

#include "legacy/TrackingFrame.h"

#include <kestrovanix/math/quaternion.h>
#include <kestrovanix/math/vector.h>
#include <kestrovanix/tracking/OptimizerState.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace Kestrovanix::Zyl::Tracking::Legacy {

// The last N frames of the legacy optimizer, newest at age 0, with the links between the rays
// of consecutive frames. A ray is linked to the previous frame's ray whose estimated marker
// position, carried into the newest frame by the leap between them, lies closest along it.
// Marker identities spread along those links, so a marker identified once stays known while
// its ray is followed. Storage is fixed: frames reuse their ray vectors.
template <std::size_t N>
class History {
public:
    using vec3 = KestrovanixMath::vector<float, 3>;

    // A ray's estimated marker: where along the ray, and how much that estimate is trusted.
    struct HistoryMarker {
        vec3 direction;
        float distance = 0;  // metres
        float weight = 0;
    };

    static constexpr std::size_t capacity = N;
    // Squared chord distance (m^2) below which two estimates are the same marker.
    static constexpr float linkThreshold = 0.0001f;
    // The weight of a ray without a marker distance, and the floor of every weight.
    static constexpr float weakWeight = 0.001f;
    // A linked estimate keeps this share of its better parent's weight.
    static constexpr float weightDecay = 0.99f;
    static constexpr float minMeanDistance = 0.5f;
    static constexpr float maxMeanDistance = 5.0f;

    void append(const TrackingFrame<float>& frame) {
        _frames[_writeIndex] = frame;
        _count = std::min(_count + 1, N);
        _writeIndex = (_writeIndex + 1) % N;
    }

    // Builds the estimates of the newest frame, whose pose is state, then links its rays to
    // the previous frame's and spreads identities along the links. With marker distances the
    // identified rays take their distance from the marker list (an index it no longer covers
    // counts as unidentified); without, every ray gets the mean distance at the weak weight.
    template <bool WithMarkerDistances>
    void linkFrameByState(const OptimizerState& state, std::span<const vec3> markers) {
        std::swap(_currentMarkers, _previousMarkers);
        estimateNewest<WithMarkerDistances>(state, markers);
        if (_count < 2) return;
        predictPrevious(state, frame(1).leap);
        linkNewest();
    }

    // 0 is the newest frame, count() - 1 the oldest.
    TrackingFrame<float>& frame(std::size_t age) { return _frames[slotOf(age)]; }
    const TrackingFrame<float>& frame(std::size_t age) const { return _frames[slotOf(age)]; }

    std::size_t count() const { return _count; }
    std::size_t writeIndex() const { return _writeIndex; }
    float meanDistance() const { return _meanDistance; }
    // The estimates of the newest frame's rays, in ray order.
    std::span<const HistoryMarker> currentMarkers() const { return _currentMarkers; }

private:
    std::size_t slotOf(std::size_t age) const { return (_writeIndex + N - 1 - age) % N; }

    template <bool WithMarkerDistances>
    void estimateNewest(const OptimizerState& state, std::span<const vec3> markers) {
        const std::vector<Ray>& rays = frame(0).rays;
        _currentMarkers.resize(rays.size());
        float sum = 0;
        std::size_t identified = 0;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            HistoryMarker& estimate = _currentMarkers[i];
            estimate.direction = rays[i].ray;
            const MarkerIndex m = rays[i].marker;
            if (WithMarkerDistances && isMarkerIndex(m) && m < markers.size()) {
                estimate.distance = KestrovanixMath::norm(markers[m] - state.position);
                estimate.weight = 1.0f;
                sum += estimate.distance;
                ++identified;
            } else {
                estimate.distance = _meanDistance;
                estimate.weight = weakWeight;
            }
        }
        if (identified > 0) {
            _meanDistance = std::clamp(sum / static_cast<float>(identified), minMeanDistance, maxMeanDistance);
        }
    }

    // The previous frame's estimates as seen from the newest frame: turned by the leap's
    // rotation and shifted by the distance travelled, in the newest frame's axes.
    void predictPrevious(const OptimizerState& state, const InertialLeap<float>& leap) {
        const KestrovanixMath::matrix<float, 3, 3> Rt = KestrovanixMath::rotationMatrix(leap.dq);
        const vec3 travelled = KestrovanixMath::mul(KestrovanixMath::inverse(state.rotation), state.velocity) * leap.dt;
        for (HistoryMarker& estimate : _previousMarkers) {
            const vec3 point = (Rt * estimate.direction) * estimate.distance - travelled;
            estimate.distance = KestrovanixMath::norm(point);
            estimate.direction = point / estimate.distance;
        }
    }

    void linkNewest() {
        std::vector<Ray>& newest = frame(0).rays;
        std::vector<Ray>& previous = frame(1).rays;
        const std::size_t predictions = std::min(_previousMarkers.size(), previous.size());
        std::size_t lowest = 0;
        for (std::size_t i = 0; i < newest.size() && lowest < predictions; ++i) {
            HistoryMarker& estimate = _currentMarkers[i];
            for (std::size_t j = lowest; j < predictions; ++j) {
                const HistoryMarker& prediction = _previousMarkers[j];
                const float F = (prediction.distance * prediction.weight + estimate.distance * estimate.weight) /
                                (prediction.weight + estimate.weight);
                if (!(F * F * KestrovanixMath::squaredNorm(estimate.direction - prediction.direction) <
                      linkThreshold)) {
                    continue;
                }
                newest[i].previous = static_cast<RayIndex>(j);
                spreadIdentity(newest[i], static_cast<RayIndex>(j));
                estimate.distance = F;
                estimate.weight = std::max(weakWeight, weightDecay * std::max(estimate.weight, prediction.weight));
                if (j == lowest) lowest = j + 1;
                break;
            }
        }
    }

    // Between the newest ray and its partner j of the previous frame. A dropped marker spreads
    // like an identity: only 0xFFFFFFFF counts as unset.
    void spreadIdentity(Ray& ray, RayIndex j) {
        Ray& partner = frame(1).rays[j];
        const bool newestSet = ray.marker != Environment::NoMarker;
        const bool partnerSet = partner.marker != Environment::NoMarker;
        if (newestSet && !partnerSet) {
            partner.marker = ray.marker;
            partner.confirmed = ray.confirmed;
            spreadBack(partner.previous, ray.marker);
        } else if (newestSet && ray.marker == partner.marker) {
            ray.confirmed = ray.confirmed || partner.confirmed;
        } else if (newestSet) {
            // Only a full match overrides a guess.
            if (ray.confirmed && !partner.confirmed) {
                partner.marker = ray.marker;
                partner.confirmed = true;
                spreadBack(partner.previous, ray.marker);
            }
        } else if (partnerSet) {
            ray.marker = partner.marker;
            ray.confirmed = partner.confirmed;
        }
    }

    // Gives marker to the chain of rays from ray r of frame 2 backwards, up to the oldest
    // frame, stopping at a ray that already has it.
    void spreadBack(RayIndex r, MarkerIndex marker) {
        for (std::size_t age = 2; age < _count && r != NoRay; ++age) {
            std::vector<Ray>& rays = frame(age).rays;
            if (r >= rays.size() || rays[r].marker == marker) return;
            rays[r].marker = marker;
            r = rays[r].previous;
        }
    }

    float _meanDistance = 2.0f;
    std::array<TrackingFrame<float>, N> _frames{};
    std::vector<HistoryMarker> _currentMarkers;
    std::vector<HistoryMarker> _previousMarkers;
    std::size_t _count = 0;
    std::size_t _writeIndex = 0;
};

}  // namespace Kestrovanix::Zyl::Tracking::Legacy
