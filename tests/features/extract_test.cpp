#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"
#include "map_checks.h"

namespace inktex {
namespace {

constexpr float kEnd = kMarkerCoordinate;

TEST(Extract, EncodesThousandthsTruncatedTowardZero) {
    struct Case {
        float value;
        int32_t encoded;
    };
    const Case cases[] = {{1.0f, 1000},    {0.0784655f, 78}, {-0.2361f, -236},
                          {0.0009f, 0},    {-0.0009f, 0},    {0.0f, 0},
                          {-1.9999f, -1999}, {2147483.5f, 2147483500},
                          // 16.9999991 in double; a single-precision product would round to 17.
                          {0.0169999991f, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(encode_feature_value(c.value), c.encoded) << c.value;
    }
    EXPECT_THROW(encode_feature_value(2147484.0f), std::range_error);
}

TEST(Extract, LayoutIsChannelThenRowThenColumn) {
    EXPECT_EQ(feature_index(3, 63, 9, 22), 9711u);
    EXPECT_EQ(feature_index(0, 0, 1, 22), 1u);
    EXPECT_EQ(feature_index(0, 1, 0, 22), 22u);
    EXPECT_EQ(feature_index(1, 0, 0, 22), 2772u);
    EXPECT_EQ(kMaxMapWidth, 2434788);
}

// Twenty points at x = 0..19 that preprocessing maps onto themselves (the fitted line is y = 0,
// the band is +-45, the scale 2 is halved again), with outliers at +-90. The rightmost point
// lands at 19 * 0.69475 + 9, so W = 22.
std::vector<float> width_22_trajectory() {
    std::vector<float> y(20, 0.0f);
    for (int k : {1, 9, 10, 18}) {
        y[k] = -90.0f;
    }
    for (int k : {3, 4, 15, 16}) {
        y[k] = 90.0f;
    }
    std::vector<float> coords;
    for (int k = 0; k < 20; ++k) {
        coords.push_back(static_cast<float>(k));
        coords.push_back(y[k]);
        if (k == 7) {
            coords.insert(coords.end(), {kEnd, 0});
        }
        if (k == 12) {
            coords.insert(coords.end(), {0, kEnd});
        }
    }
    coords.insert(coords.end(), {kEnd, 0});
    return coords;
}

TEST(Extract, NormalFormHas882WElementsAndSetsHeightAndWidth) {
    std::vector<float> coords = width_22_trajectory();
    int32_t height = -1;
    int32_t width = -1;
    const TrajectoryFeatureMap map =
        extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
    EXPECT_EQ(height, 126);
    EXPECT_EQ(width, 22);
    ASSERT_EQ(map.size(), 19404u);
    testing::expect_map_invariants(map, width);
    // The first point lies at (9, 0): row 63, column 9, and its window runs to the right.
    EXPECT_EQ(map[feature_index(0, 63, 9, 22)], 1000);
    EXPECT_GT(map[9711], 0);
    // The outliers at +-90 were replaced; the points after them reach row 125 and row 0.
    EXPECT_EQ(map[feature_index(0, 125, static_cast<int32_t>(3 * 0.69475f + 9), 22)], 1000);
    EXPECT_EQ(map[feature_index(0, 0, static_cast<int32_t>(9 * 0.69475f + 9), 22)], 1000);
}

TEST(Extract, EmptyStrokesAreDroppedBeforeScaling) {
    std::vector<float> plain = width_22_trajectory();
    std::vector<float> with_empty = {kEnd, 0, kEnd, 0};
    with_empty.insert(with_empty.end(), plain.begin(), plain.end());
    with_empty.insert(with_empty.end(), {kEnd, 0, 0, kEnd, kEnd, 0});
    int32_t h1 = 0, w1 = 0, h2 = 0, w2 = 0;
    const TrajectoryFeatureMap a =
        extract_trajectory_features(plain, static_cast<int64_t>(plain.size()), h1, w1);
    const TrajectoryFeatureMap b =
        extract_trajectory_features(with_empty, static_cast<int64_t>(with_empty.size()), h2, w2);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(a, b);
}

TEST(Extract, TrajectoriesWithoutAUsableMapGiveTheOneElementForm) {
    struct Case {
        const char* name;
        std::vector<float> coords;
    };
    std::vector<float> too_wide = width_22_trajectory();
    for (std::size_t k = 0; k < too_wide.size(); k += 2) {
        if (too_wide[k] != kEnd && too_wide[k + 1] != kEnd) {
            too_wide[k] *= 262144.0f;  // x' = 19 * 2^18, W about 3.46 million
        }
    }
    const Case cases[] = {
        {"same x", {4, 0, 4, 5, 4, 9, 4, 30, kEnd, 0}},
        {"exactly straight line", {0, 0, 1, 1, 2, 2, kEnd, 0, 5, 5, 9, 9, kEnd, 0}},
        {"horizontal line", {0, 7, 3, 7, kEnd, 0, 8, 7, kEnd, 0}},
        {"no stroke end", {0, 0, 3, 1, 5, 9, 2, 2}},
        {"only empty strokes", {kEnd, 0, kEnd, 0, 0, kEnd, kEnd, 0}},
        {"no points", {}},
        {"width above the 32-bit element count", too_wide},
    };
    for (const Case& c : cases) {
        std::vector<float> coords = c.coords;
        int32_t height = -7;
        int32_t width = -9;
        const TrajectoryFeatureMap map =
            extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
        EXPECT_EQ(map, TrajectoryFeatureMap{0}) << c.name;
        EXPECT_EQ(height, -7) << c.name;
        EXPECT_EQ(width, -9) << c.name;
    }
}

TEST(Extract, PointCountIsHalfTheValueCount) {
    std::vector<float> plain = width_22_trajectory();
    std::vector<float> odd = plain;
    odd.push_back(123.0f);  // half a point, not read
    int32_t h = 0, w = 0;
    const TrajectoryFeatureMap a =
        extract_trajectory_features(plain, static_cast<int64_t>(plain.size()), h, w);
    const TrajectoryFeatureMap b =
        extract_trajectory_features(odd, static_cast<int64_t>(odd.size()), h, w);
    EXPECT_EQ(a, b);
    EXPECT_THROW(extract_trajectory_features(plain, static_cast<int64_t>(plain.size()) + 2, h, w),
                 std::invalid_argument);
}

// A pen-like trajectory from an integer generator: eight strokes of forty points drifting
// right and wobbling, with a slope, at whole-number coordinates as the driver hands them over.
std::vector<float> synthetic_expression() {
    uint32_t state = 20240611u;
    const auto next = [&state](uint32_t range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int32_t>((state >> 8) % range);
    };
    std::vector<float> coords;
    int32_t x = 300;
    for (int s = 0; s < 8; ++s) {
        x += 15 + next(40);
        int32_t y = 500 + x / 4 + next(120) - 60;
        for (int p = 0; p < 40; ++p) {
            x += next(7) - 2;
            y += next(9) - 4;
            coords.push_back(static_cast<float>(x));
            coords.push_back(static_cast<float>(y));
        }
        coords.insert(coords.end(), {kEnd, 0});
    }
    return coords;
}

// Pins the exact bits of a whole extraction. The same suite runs in the optimised and the
// unoptimised build; a change of rounding or operation order anywhere changes the value.
TEST(Extract, SyntheticExpressionGivesTheSameBitsInEveryBuild) {
    std::vector<float> coords = synthetic_expression();
    int32_t height = 0;
    int32_t width = 0;
    const TrajectoryFeatureMap map =
        extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
    ASSERT_EQ(map.size(), static_cast<std::size_t>(7 * 126 * width));
    testing::expect_map_invariants(map, width);
    const uint64_t checksum = testing::map_checksum(map);
    std::cout << "width " << width << ", checksum " << std::hex << checksum << std::dec << "\n";
    EXPECT_EQ(width, 455);
    EXPECT_EQ(checksum, 0xe1ce164ca4f684f5u);
}

}  // namespace
}  // namespace inktex
