#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"

namespace inktex {
namespace {

constexpr float kEnd = kMarkerCoordinate;

TEST(BandThreshold, BisectsUntilTheCountIsWithinThreeOfTheTarget) {
    std::vector<float> ramp;
    for (int k = 0; k < 100; ++k) {
        ramp.push_back(static_cast<float>(k));
    }
    std::vector<float> spike(100, 0.0f);
    spike[37] = 100.0f;
    struct Case {
        const char* name;
        float start;
        const std::vector<float>* values;
        float expected;
    };
    const Case cases[] = {
        // Counts 50 above 49.5, 25 above 74.25, 13 above 86.625.
        {"ramp 0..99", 99.0f, &ramp, 86.625f},
        // Counts 1 above each of 50, 25, ..., 0.78125, lowering after each.
        {"one spike", 100.0f, &spike, 0.390625f},
        // The loop does not run: a / 2 without counting.
        {"small start", 0.8f, &spike, 0.4f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_band_threshold(c.start, 10.0f, c.values->data(),
                                      static_cast<int64_t>(c.values->size())),
                  c.expected)
            << c.name;
    }
}

TEST(BandThreshold, NotANumberStartAndInfiniteStartEndTheSearch) {
    const std::vector<float> values(50, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isnan(find_band_threshold(nan, 5.0f, values.data(), 50)));
    // Nothing lies above infinity, the threshold is lowered by an infinite step.
    EXPECT_TRUE(std::isnan(find_band_threshold(inf, 5.0f, values.data(), 50)));
    // With a target the empty count already meets, infinity itself is accepted.
    EXPECT_EQ(find_band_threshold(inf, 1.0f, values.data(), 50), inf);
}

// Twenty kept points at x = 0..19 whose y are symmetric about x = 9.5 and sum to 0: the fitted
// line is y = 0 exactly, the residuals are the y values, and with four residuals at +90 and
// four at -90 (target count 2) both thresholds are 45 at the first count. The band height is
// 90, the scale 2, so after halving every point maps onto itself: x' = x, y' = y, and the points
// at +-90 are the outliers.
std::vector<float> exact_band_trajectory(const std::vector<int>& low, const std::vector<int>& high,
                                         float amplitude = 90.0f) {
    std::vector<float> y(20, 0.0f);
    for (int k : low) {
        y[k] = -amplitude;
    }
    for (int k : high) {
        y[k] = amplitude;
    }
    std::vector<float> coords;
    for (int k = 0; k < 20; ++k) {
        coords.push_back(static_cast<float>(k));
        coords.push_back(y[k]);
    }
    return coords;
}

TEST(Normalize, ReplacesOutliersByThePredecessorsTransformedValues) {
    std::vector<float> kept = exact_band_trajectory({0, 9, 10, 19}, {3, 4, 15, 16});
    // Markers and points with a 65535 coordinate at a few places; none of them takes part.
    const std::vector<std::pair<std::size_t, Point>> others = {
        {0, {kEnd, 0}}, {6, {0, kEnd}}, {11, {kEnd, kEnd}}, {15, {kEnd, 12}}, {20, {kEnd, 0}}};
    std::vector<float> coords;
    std::size_t next_other = 0;
    for (std::size_t k = 0; k <= 20; ++k) {
        while (next_other < others.size() && others[next_other].first == k) {
            coords.push_back(others[next_other].second.x);
            coords.push_back(others[next_other].second.y);
            ++next_other;
        }
        if (k < 20) {
            coords.push_back(kept[2 * k]);
            coords.push_back(kept[2 * k + 1]);
        }
    }
    const std::vector<float> before = coords;
    normalize_trajectory(coords.data(), static_cast<int64_t>(coords.size() / 2));

    const std::vector<Point> expected = {
        {0, -90},  // the first point has no predecessor and keeps its own values
        {1, 0},   {2, 0},
        {2, 0},    // outside after an inside point: the inside point's values
        {3, 90},   // outside after an outside point: that point's outside values
        {5, 0},   {6, 0},   {7, 0},  {8, 0},
        {8, 0},   {9, -90}, {11, 0}, {12, 0}, {13, 0}, {14, 0},
        {14, 0},  {15, 90}, {17, 0}, {18, 0},
        {18, 0},
    };
    std::size_t next = 0;
    for (std::size_t k = 0; k < coords.size() / 2; ++k) {
        const float x = before[2 * k];
        const float y = before[2 * k + 1];
        if (x == kEnd || y == kEnd) {
            EXPECT_EQ(coords[2 * k], x) << "point " << k << " must stay";
            EXPECT_EQ(coords[2 * k + 1], y) << "point " << k << " must stay";
            continue;
        }
        ASSERT_LT(next, expected.size());
        EXPECT_EQ(coords[2 * k], expected[next].x) << "kept point " << next;
        EXPECT_EQ(coords[2 * k + 1], expected[next].y) << "kept point " << next;
        ++next;
    }
    EXPECT_EQ(next, expected.size());
}

TEST(Normalize, MovesTheLeftmostPointToZeroAndTheBandMiddleToZero) {
    // The same band shifted by (1000, 300) and without outliers in the way of the check.
    std::vector<float> coords = exact_band_trajectory({1, 9, 10, 18}, {3, 4, 15, 16});
    for (std::size_t k = 0; k < coords.size(); k += 2) {
        coords[k] += 1000.0f;
        coords[k + 1] += 300.0f;
    }
    normalize_trajectory(coords.data(), 20);
    EXPECT_EQ(coords[0], 0.0f);
    EXPECT_EQ(coords[1], 0.0f);
    EXPECT_EQ(coords[2 * 19], 19.0f);
    EXPECT_EQ(coords[2 * 19 + 1], 0.0f);
    EXPECT_EQ(coords[2 * 16 + 1], 90.0f);  // 16 takes 15's outside values
}

TEST(Normalize, CompressesBandsTallerThanTheStandard) {
    // Residuals +-400 (four each) give thresholds +-200: a band of 400, scaled to
    // (220 / 220) * 76 + 180 = 256 rather than to 180. Points 6 and 13 lie at +100, 7 and 12
    // at -100, which keeps the line at y = 0.
    std::vector<float> coords = exact_band_trajectory({1, 9, 10, 18}, {3, 4, 15, 16}, 400.0f);
    coords[2 * 6 + 1] = coords[2 * 13 + 1] = 100.0f;
    coords[2 * 7 + 1] = coords[2 * 12 + 1] = -100.0f;
    normalize_trajectory(coords.data(), 20);
    const float scale = 256.0f / 400.0f;
    EXPECT_EQ(coords[2 * 2], (2.0f * scale) * 0.5f);
    EXPECT_EQ(coords[2 * 19], (19.0f * scale) * 0.5f);
    // y is scaled in double precision: ((e - 0) * s) * 0.5, rounded once.
    const float y_up = static_cast<float>((100.0 * static_cast<double>(scale)) * 0.5);
    EXPECT_EQ(coords[2 * 6 + 1], y_up);
    EXPECT_EQ(coords[2 * 12 + 1], -y_up);
    EXPECT_NEAR(y_up, 32.0f, 1e-5f);
}

TEST(Normalize, DegenerateTrajectoriesBecomeNonFinite) {
    struct Case {
        const char* name;
        std::vector<float> coords;
    };
    const Case cases[] = {
        {"same x", {5, 1, 5, 7, 5, 3, 5, 20}},
        {"horizontal line", {1, 4, 2, 4, 3, 4, 7, 4}},
        {"45-degree diagonal", {1, 1, 2, 2, 3, 3, 10, 10}},
    };
    for (const Case& c : cases) {
        std::vector<float> coords = c.coords;
        normalize_trajectory(coords.data(), static_cast<int64_t>(coords.size() / 2));
        for (std::size_t k = 0; k < coords.size(); k += 2) {
            EXPECT_FALSE(std::isfinite(coords[k])) << c.name << ", x of point " << k / 2;
            EXPECT_TRUE(std::isnan(coords[k + 1])) << c.name << ", y of point " << k / 2;
        }
    }
}

TEST(Normalize, WithoutKeptPointsNothingChanges) {
    std::vector<float> coords = {kEnd, 0, 0, kEnd, kEnd, 0};
    const std::vector<float> before = coords;
    normalize_trajectory(coords.data(), 3);
    EXPECT_EQ(coords, before);
}

}  // namespace
}  // namespace inktex
