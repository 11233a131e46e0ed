/*
 * Hands out the elements by checked index and releases them front to back on destruction.
 */
#include "cotasks/TrackingCotaskList.h"

#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::Tracking {

// Each element is emptied explicitly because std::vector does not promise an order when it
// destroys its elements.
TrackingCotaskList::~TrackingCotaskList() {
    // In order: the first cotask goes first.
    for (ITrackingCotask& element : _elements) element = ITrackingCotask();
}

void TrackingCotaskList::getElement(std::uint32_t index, ITrackingCotask& element) const {
    if (index >= _elements.size()) {
        throw std::out_of_range("vector::_M_range_check: __n (which is " + std::to_string(index) +
                                ") >= this->size() (which is " + std::to_string(_elements.size()) + ")");
    }
    element = _elements[index];
}

}  // namespace Kestrovanix::Zyl::Tracking
