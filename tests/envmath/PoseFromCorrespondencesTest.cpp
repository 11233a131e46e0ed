/*
 * Checks the rotation between two directions, the best rotation between two lists of rays, and the
 * pose between two lists of points. The recovery tests turn seeded random vectors by
 * knownRotation, pass both lists to the solver and expect that rotation back, up to the
 * quaternion's sign. Where the input leaves the rotation open, as with one pair or opposite
 * vectors, the turned vector is compared instead. Input that fixes no rotation at all must give an
 * empty result.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <kestrovanix/envmath/PoseFromCorrespondences.h>

namespace KestrovanixMath {
namespace {

using v3 = vector<float, 3>;
using qf = quaternion<float>;

void expectNear(const v3& a, const v3& b, float tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

// q and -q are the same rotation.
void expectSameRotation(const qf& a, const qf& b, float tolerance) {
    // For unit quaternions this is the cosine of half the angle between the rotations, so the
    // tolerance is not an angle: 1e-6 lets through about 0.0028 rad, or 0.16 degrees.
    EXPECT_NEAR(std::abs(dot(a, b)), 1.0f, tolerance);
}

std::vector<v3> randomPoints(std::mt19937& rng, std::size_t count, bool unit) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<v3> points;
    for (std::size_t i = 0; i < count; ++i) {
        // Braces evaluate left to right, so the draws go to x, y and z in a fixed order and a seed
        // gives the same points on each run.
        const v3 p{u(rng), u(rng), u(rng)};
        points.push_back(unit ? p / norm(p) : p);
    }
    return points;
}

// The axis has length sqrt(0.98), not 1. The tests need a unit quaternion from it all the same,
// since expectSameRotation expects a dot product of magnitude 1.
const qf knownRotation = quaternionFromAxisAngle(v3{0.3f, -0.5f, 0.8f}, 1.1f);

TEST(QuaternionFromToNn, TurnsFirstVectorOntoSecond) {
    std::mt19937 rng(1);
    const std::vector<v3> a = randomPoints(rng, 8, true), b = randomPoints(rng, 8, true);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const qf q = quaternionFromToNn(a[i], b[i]);
        EXPECT_NEAR(norm(q), 1.0f, 1e-5f);
        expectNear(mul(q, a[i]), b[i], 1e-5f);
    }
    // Equal vectors must give the identity exactly, with no tolerance.
    EXPECT_EQ(quaternionFromToNn(v3{0, 1, 0}, v3{0, 1, 0}), qf{});
}

// Opposite vectors have a zero cross product and a dot product of -1, so they name no axis, and
// normalising the usual formula would divide zero by zero. Any perpendicular axis is right, so
// only the unit length and the turned vector are checked.
TEST(QuaternionFromToNn, OppositeVectorsGiveHalfTurn) {
    for (const v3& a : {v3{1, 0, 0}, v3{0, 1, 0}, v3{0, 0, -1}, v3{0.48f, -0.6f, 0.64f}}) {
        const qf q = quaternionFromToNn(a, -a);
        ASSERT_TRUE(isFinite(q));
        EXPECT_NEAR(norm(q), 1.0f, 1e-6f);
        expectNear(mul(q, a), -a, 1e-6f);
    }
}

TEST(RayCorrespondence, RecoversKnownRotation) {
    std::mt19937 rng(2);
    const std::vector<v3> from = randomPoints(rng, 5, true);
    std::vector<v3> to;
    for (const v3& f : from) to.push_back(mul(knownRotation, f));
    float eigenvalue = 0.0f;
    const auto q = quaternionFromRayCorrespondence(from.begin(), from.end(), to.begin(), &eigenvalue);
    ASSERT_TRUE(q);
    expectSameRotation(*q, knownRotation, 1e-6f);
    EXPECT_NEAR(norm(*q), 1.0f, 1e-6f);
    // A perfectly aligned pair of unit rays adds 1 to the largest eigenvalue, so five exact pairs
    // give 5.
    EXPECT_NEAR(eigenvalue, 5.0f, 1e-5f);
}

TEST(RayCorrespondence, IdenticalListsGiveIdentity) {
    std::mt19937 rng(3);
    const std::vector<v3> d = randomPoints(rng, 6, true);
    const auto q = quaternionFromRayCorrespondence(d.begin(), d.end(), d.begin());
    ASSERT_TRUE(q);
    expectSameRotation(*q, qf{}, 1e-6f);
}

// One pair leaves the turn about the target direction free, so the quaternion itself cannot be
// compared, only where it takes the ray.
TEST(RayCorrespondence, SinglePairIsTurnedOntoItsPartner) {
    const std::vector<v3> from{v3{0.6f, 0.0f, 0.8f}};
    const std::vector<v3> to{v3{0.0f, 1.0f, 0.0f}};
    const auto q = quaternionFromRayCorrespondence(from.begin(), from.end(), to.begin());
    ASSERT_TRUE(q);
    expectNear(mul(*q, from[0]), to[0], 1e-5f);
}

TEST(RayCorrespondence, NoInformationGivesNoRotation) {
    const std::vector<v3> none;
    EXPECT_FALSE(quaternionFromRayCorrespondence(none.begin(), none.end(), none.begin()));
    // Zero vectors have a count but no direction, so they must be refused just like the empty
    // list.
    const std::vector<v3> zeros(3);
    EXPECT_FALSE(quaternionFromRayCorrespondence(zeros.begin(), zeros.end(), zeros.begin()));
}

TEST(PoseFromPoints, RecoversKnownPose) {
    std::mt19937 rng(4);
    const v3 translation{1.5f, -0.25f, 3.0f};
    for (const std::size_t count : {3u, 6u, 20u}) {
        std::vector<v3> from = randomPoints(rng, count, false);
        std::vector<v3> to;
        for (const v3& f : from) to.push_back(mul(knownRotation, f) + translation);
        // Entries past count are not read.
        from.push_back(v3{100, 100, 100});
        // Here from holds count + 1 entries and to only count, so the lists may differ in length
        // as long as both reach count.
        const auto pose = poseP3QFromPointsCorrespondence(count, from, to);
        ASSERT_TRUE(pose);
        expectSameRotation(pose->rotation, knownRotation, 1e-5f);
        expectNear(pose->position, translation, 1e-4f);
    }
}

// Normalising the middle point's zero offset would give NaN and spoil the whole sum. The other
// four points still fix the rotation, and as their centroid is the origin, the position is just
// the added (0, 1, 0).
TEST(PoseFromPoints, PointOnItsCentroidIsLeftOut) {
    // The middle point is the centroid: it has no direction from it.
    const std::vector<v3> from{v3{-1, 0, 0}, v3{0, 0, 0}, v3{1, 0, 0}, v3{0, 2, 0}, v3{0, -2, 0}};
    std::vector<v3> to;
    for (const v3& f : from) to.push_back(mul(knownRotation, f) + v3{0, 1, 0});
    const auto pose = poseP3QFromPointsCorrespondence(from.size(), from, to);
    ASSERT_TRUE(pose);
    expectSameRotation(pose->rotation, knownRotation, 1e-5f);
    expectNear(pose->position, v3{0, 1, 0}, 1e-5f);
}

TEST(PoseFromPoints, DegenerateInputGivesNoPose) {
    // The last point is (7, 8, 10) rather than (7, 8, 9), which keeps the three off a common line.
    // The first two calls below are therefore refused for their count alone: none, and one more
    // than the lists hold.
    const std::vector<v3> three{v3{1, 2, 3}, v3{4, 5, 6}, v3{7, 8, 10}};
    const std::vector<v3> same(3, v3{1, 1, 1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<v3> withNan{v3{1, 2, 3}, v3{nan, 5, 6}, v3{7, 8, 10}};
    EXPECT_FALSE(poseP3QFromPointsCorrespondence(0, three, three));
    EXPECT_FALSE(poseP3QFromPointsCorrespondence(4, three, three));
    // Coinciding points all lie on their centroid, so none is left to give a direction.
    EXPECT_FALSE(poseP3QFromPointsCorrespondence(3, same, same));
    EXPECT_FALSE(poseP3QFromPointsCorrespondence(3, withNan, three));
    EXPECT_FALSE(poseP3QFromPointsCorrespondence(3, three, withNan));
}

}  // namespace
}  // namespace KestrovanixMath
