#include "frontend/ReadingSign.h"

#include <algorithm>

namespace {

std::uint64_t ackedOf(const UnsentBytes::Look& look) {
    return look.edge - look.window;
}

// Nothing comes to the client that its kernel could take: only its application can open the window.
bool standsShut(const UnsentBytes::Look& look) {
    return look.window == 0 && look.inFlight == 0 && look.unsent > 0;
}

}  // namespace

void ReadingSign::restart(const UnsentBytes::Look& look) {
    // What the client's kernel took while the answer was written grew its window, by itself as much as
    // by a read: the windows offered before it are the reference.
    _reference = _widest;
    _widest = std::max(_widest, look.window);
    _ackedMark = ackedOf(look);
    _shutEdge.reset();
    if (standsShut(look)) _shutEdge = look.edge;
    _count = 0;
}

void ReadingSign::restartAfterSeen(const UnsentBytes::Look& look) {
    _widest = _widestBeforeSeen;
    restart(look);
}

bool ReadingSign::seen(const UnsentBytes::Look& look) {
    _widestBeforeSeen = _widest;
    _widest = std::max(_widest, look.window);
    const std::uint64_t acked = ackedOf(look);
    if (_answerReference != 0 && acked > _answerAcked) {
        _pastKernel = _pastKernel || (acked - _answerAcked) * 4 > kKernelTakesQuarters * _answerReference;
    }
    const bool reopened = _shutEdge && look.edge > *_shutEdge;
    // Without a window seen before, nothing says what its kernel could take by itself. A client that
    // read many times what its kernel holds since the last look was seen reading as many times.
    const std::uint64_t through = kWindowsRead * _reference;
    const std::uint64_t readThrough = through != 0 && acked > _ackedMark ? (acked - _ackedMark) / through : 0;
    const std::size_t signs = std::max<std::size_t>(reopened ? 1 : 0, readThrough);
    if (signs != 0) {
        _count += signs;
        _ackedMark = acked;
        _shutEdge.reset();
    }
    if (standsShut(look)) _shutEdge = look.edge;
    return signs != 0;
}

void ReadingSign::answerBegins(const UnsentBytes::Look& look) {
    _answerReference = std::max(_widest, look.window);
    _answerAcked = ackedOf(look);
    _pastKernel = false;
}
