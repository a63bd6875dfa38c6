/*
 * Checks the seven-term path signatures that fill the map's channels. polyline_signature gives the
 * undivided terms over an inclusive index range, multiply_signatures joins two signatures, and
 * local_signatures yields one divided signature per point from a window around it. The tests tie
 * these together by dividing polyline_signature results by kDivisors and requiring exact equality
 * with the local ones.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"

namespace inktex {
namespace {

// The divisor of each position, as the map's channels are defined.
constexpr PathSignature kDivisors = {1.0f,      25.4889f, 25.4889f, 324.842f,
                                     200.281f, 197.99f,  324.842f};

TEST(Signatures, PolylinesTable) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        PathSignature undivided;
        PathSignature divided;  // to the six digits the channel table gives
    };
    // Terms 1 and 2 are the x and y displacement, 3 to 6 the second level in the order xx, xy, yx,
    // yy. Going right then up gives xy = 1 and yx = 0. The closed square has no displacement, but
    // xy - yx = 2 is twice its area.
    const Case cases[] = {
        {"straight",
         {{0, 0}, {1, 0}, {2, 0}},
         {1, 2, 0, 2, 0, 0, 0},
         {1, 0.0784655f, 0, 0.00615684f, 0, 0, 0}},
        {"bent",
         {{0, 0}, {1, 0}, {1, 1}},
         {1, 1, 1, 0.5f, 1, 0, 0.5f},
         {1, 0.0392328f, 0.0392328f, 0.00153921f, 0.00499298f, 0, 0.00153921f}},
        {"closed square counter-clockwise",
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}},
         {1, 0, 0, 0, 1, -1, 0},
         {1, 0, 0, 0, 1 / 200.281f, -1 / 197.99f, 0}},
        {"coincident points", {{3, 4}, {3, 4}, {3, 4}}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}},
        {"one point", {{7, -2}}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const PathSignature s = polyline_signature(c.points, 0, c.points.size() - 1);
        EXPECT_EQ(s, c.undivided) << c.name;
        // With at most five points every window is the whole polyline.
        const std::vector<PathSignature> local = local_signatures(c.points);
        ASSERT_EQ(local.size(), c.points.size()) << c.name;
        for (std::size_t k = 0; k < 7; ++k) {
            EXPECT_NEAR(local[0][k], c.divided[k], 6e-6f * std::fabs(c.divided[k]))
                << c.name << ", term " << k;
            EXPECT_EQ(local[0][k], s[k] / kDivisors[k]) << c.name << ", term " << k;
        }
    }
}

// With the old s1 = 2, term 3 is 2 * 10 + 4 + 30 = 54; updating s1 to 12 first would give 154.
// Terms 4 and 5 are not symmetric: one pairs s[1] with q[2], the other s[2] with q[1].
TEST(Signatures, ProductUpdatesTheTopLevelFromTheOldLowerLevels) {
    PathSignature s = {1, 2, 3, 4, 5, 6, 7};
    const PathSignature q = {1, 10, 20, 30, 40, 50, 60};
    multiply_signatures(s, q);
    // Level 2: q1 s1 + s2 + q2; level 1: s1 + q1.
    const PathSignature expected = {1,  12, 23, 2 * 10 + 4 + 30, 2 * 20 + 5 + 40,
                                    3 * 10 + 6 + 50, 3 * 20 + 7 + 60};
    EXPECT_EQ(s, expected);
}

TEST(Signatures, WindowsReachFourPointsEachSide) {
    // Points with distinct, exactly representable displacements, so that each window's
    // signature tells its end points apart.
    std::vector<Point> points;
    for (int k = 0; k < 20; ++k) {
        points.push_back(Point{static_cast<float>(k * k), static_cast<float>(k % 3)});
    }
    struct Case {
        std::size_t p, a, e;
    };
    // Windows run from p - 4 to p + 4, cut at the ends: p = 18 gives 14 to 22, cut to 19.
    const Case windows[] = {{0, 0, 4},   {1, 0, 5},    {4, 0, 8},
                            {10, 6, 14}, {18, 14, 19}, {19, 15, 19}};
    const std::vector<PathSignature> local = local_signatures(points);
    ASSERT_EQ(local.size(), 20u);
    for (const Case& w : windows) {
        const PathSignature s = polyline_signature(points, w.a, w.e);
        for (std::size_t k = 0; k < 7; ++k) {
            EXPECT_EQ(local[w.p][k], s[k] / kDivisors[k]) << "point " << w.p << ", term " << k;
        }
    }
    const std::vector<Point> three = {{0, 0}, {1, 0}, {1, 5}};
    const PathSignature whole = polyline_signature(three, 0, 2);
    const std::vector<PathSignature> local3 = local_signatures(three);
    for (const PathSignature& s : local3) {
        EXPECT_EQ(s[4], whole[4] / kDivisors[4]);
        EXPECT_EQ(s[1], whole[1] / kDivisors[1]);
    }
}

TEST(Signatures, WindowOutsideThePointsIsRejected) {
    const std::vector<Point> points = {{0, 0}, {1, 1}};
    // The end index is inclusive, so 2 is already past a two-point polyline.
    EXPECT_THROW(polyline_signature(points, 0, 2), std::out_of_range);
    EXPECT_THROW(polyline_signature(points, 1, 0), std::out_of_range);
    EXPECT_TRUE(local_signatures({}).empty());
}

}  // namespace
}  // namespace inktex
