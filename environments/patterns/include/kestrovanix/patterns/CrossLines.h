#pragma once

#include <kestrovanix/math/vector.h>

namespace KestrovanixMath {

// The point of the line through a1 and a2 nearest to the line through b1 and b2.
// The two projections are taken in float, the step from a1 in double; parallel lines
// give NaN components.
vector<double, 3> crossLines(const vector<float, 3>& a1, const vector<float, 3>& a2, const vector<float, 3>& b1,
                             const vector<float, 3>& b2);

}  // namespace KestrovanixMath
