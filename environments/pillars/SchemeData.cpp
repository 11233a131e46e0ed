/*
 * Holds the one range check that both reading and writing a kind's proportions go through.
 */
#include "SchemeData.h"

#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::Environment::Pillars {

const std::vector<float>& SchemeData::kindAt(std::uint32_t kind) const {
    if (kind >= _scheme.proportions.size()) {
        throw std::invalid_argument("no pillar kind " + std::to_string(kind) + ": the scheme has " +
                                    std::to_string(_scheme.proportions.size()) + " kinds");
    }
    return _scheme.proportions[kind];
}

// Reuses the const overload's check; casting const away is allowed because this object is itself
// non-const.
std::vector<float>& SchemeData::kindAt(std::uint32_t kind) {
    return const_cast<std::vector<float>&>(static_cast<const SchemeData&>(*this).kindAt(kind));
}

}  // namespace Kestrovanix::Zyl::Environment::Pillars
