#include <kestrovanix/patterns/CrossLines.h>

namespace KestrovanixMath {

vector<double, 3> crossLines(const vector<float, 3>& a1, const vector<float, 3>& a2, const vector<float, 3>& b1,
                             const vector<float, 3>& b2) {
    vector<float, 3> da = a2 - a1;
    vector<float, 3> db = b2 - b1;
    // Normal of the plane that holds line b and the common perpendicular.
    vector<float, 3> inPlane = cross(db, cross(da, db));
    vector<float, 3> m = inPlane / norm(inPlane);
    auto offset = static_cast<double>(dot(a1 - b1, m));
    auto slope = static_cast<double>(dot(m, da));
    return vectorCast<double>(a1) - vectorCast<double>(da) * (offset / slope);
}

}  // namespace KestrovanixMath
