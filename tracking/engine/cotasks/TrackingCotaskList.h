#pragma once
// A fixed sequence of tracking cotasks handed across the contract as one object. Holding the
// list holds the user side of every element; the sequence never changes, so any thread may
// read it.

#include <kestrovanix/tracking/ITrackingCotask.h>

#include <cstdint>
#include <vector>

namespace Kestrovanix::Zyl::Tracking {

class TrackingCotaskList final
    : public InterfaceContract::Implements<TrackingCotaskList, InterfaceContract::InterfacedObject,
                                           ITrackingCotaskList> {
public:
    // Takes the references over; an element may be empty.
    explicit TrackingCotaskList(std::vector<ITrackingCotask> elements) : _elements(std::move(elements)) {}
    ~TrackingCotaskList() override;

    void getCount(std::uint32_t& count) const { count = static_cast<std::uint32_t>(_elements.size()); }
    // An index not below the count fails (0x80004005) and leaves element as it was.
    void getElement(std::uint32_t index, ITrackingCotask& element) const;

private:
    std::vector<ITrackingCotask> _elements;
};

}  // namespace Kestrovanix::Zyl::Tracking
