/*
 * Checks how strokes become map cells, in two stages. The Resample cases pin the number and
 * spacing of the points that resample_stroke lays along a stroke. The Rasterize cases start from a
 * zeroed map, let rasterize_strokes draw into it and read the result back through cell and
 * touched_cells, which rely on the layout given by feature_index. They cover clamping at the
 * borders, which of two crossing strokes owns a cell, and rejected input.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"

namespace inktex {
namespace {

// The cast comes first so that the whole product is formed in size_t; width 13 gives 7 * 126 * 13
// = 11466 floats.
FeatureFloatMap empty_map(int32_t width) {
    return FeatureFloatMap(static_cast<std::size_t>(kChannels) * kMapHeight * width, 0.0f);
}

// A cell's seven values lie a whole plane of 126 * width floats apart, so they are gathered one
// channel at a time.
PathSignature cell(const FeatureFloatMap& map, int32_t width, int32_t row, int32_t column) {
    PathSignature s{};
    for (int32_t k = 0; k < kChannels; ++k) {
        s[k] = map[feature_index(k, row, column, width)];
    }
    return s;
}

// Every cell whose mask (channel 0) is 0 is 0 in every channel; returns the touched cells.
std::vector<std::pair<int32_t, int32_t>> touched_cells(const FeatureFloatMap& map, int32_t width) {
    std::vector<std::pair<int32_t, int32_t>> touched;
    for (int32_t r = 0; r < kMapHeight; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const PathSignature s = cell(map, width, r, c);
            // A mask that is neither 0 nor 1 takes the else branch and fails there, because the
            // comparison includes s[0].
            if (s[0] == 1.0f) {
                touched.emplace_back(r, c);
            } else {
                EXPECT_EQ(s, PathSignature{}) << "untouched cell " << r << ", " << c;
            }
        }
    }
    return touched;
}

// The count is the rounded length times the multiplier, plus one: length 5 gives 5 + 1 = 6 and 5 *
// 2 + 1 = 11.
TEST(Resample, PointCountsFollowTheRoundedLength) {
    const Stroke diagonal = {{0, 0}, {3, 4}};
    EXPECT_EQ(resample_stroke(diagonal, 1.0f, 1).size(), 6u);
    EXPECT_EQ(resample_stroke(diagonal, 1.0f, 2).size(), 11u);

    // Rounding comes before the multiplier: length 0.3 rounds to 0, so both multipliers leave just
    // the first point. Rounding 2 * 0.3 = 0.6 instead would add a second one.
    const Stroke short_stroke = {{2.5f, 1.25f}, {2.8f, 1.25f}};
    for (int multiplier : {1, 2}) {
        const std::vector<Point> out = resample_stroke(short_stroke, 1.0f, multiplier);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].x, 2.5f);
        EXPECT_EQ(out[0].y, 1.25f);
    }
    // Half a unit rounds up.
    EXPECT_EQ(resample_stroke(Stroke{{0, 0}, {0.5f, 0}}, 1.0f, 1).size(), 2u);
}

TEST(Resample, PointsLieAtEqualArcLengthAcrossSegments) {
    // An L of length 4 with a zero-length segment in the middle of its second leg.
    const Stroke l_shape = {{0, 0}, {2, 0}, {2, 1}, {2, 1}, {2, 2}};
    // Length 4 with multiplier 2 makes 8 steps of 0.5. The repeated vertex (2, 1) sits at arc
    // length 3, exactly where a sample falls, so the zero-length segment must neither upset the
    // interpolation nor add a point.
    const std::vector<Point> dense = resample_stroke(l_shape, 1.0f, 2);
    const std::vector<Point> expected = {{0, 0},   {0.5f, 0}, {1, 0}, {1.5f, 0}, {2, 0},
                                         {2, 0.5f}, {2, 1},   {2, 1.5f}, {2, 2}};
    ASSERT_EQ(dense.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) {
        EXPECT_EQ(dense[j].x, expected[j].x) << j;
        EXPECT_EQ(dense[j].y, expected[j].y) << j;
    }
}

TEST(Resample, RejectsStrokesWithoutAPointCount) {
    EXPECT_THROW(resample_stroke(Stroke{}, 1.0f, 1), std::invalid_argument);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An infinite or NaN coordinate gives a length that cannot be rounded to a count; this is
    // reported with a different exception type than the empty stroke.
    EXPECT_THROW(resample_stroke(Stroke{{0, 0}, {0, inf}}, 1.0f, 1), std::length_error);
    EXPECT_THROW(resample_stroke(Stroke{{0, 0}, {nan, 0}}, 1.0f, 1), std::length_error);
}

TEST(Rasterize, HorizontalStrokeFillsFourCellsWithTheWholeStrokesSignature) {
    const int32_t width = 13;
    FeatureFloatMap map = empty_map(width);
    rasterize_strokes({{{9.25f, 0.25f}, {12.25f, 0.25f}}}, map, width);
    const auto touched = touched_cells(map, width);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{63, 9}, {63, 10}, {63, 11},
                                                               {63, 12}};
    EXPECT_EQ(touched, expected);
    // The displacement is 3 in x alone: 3 / 25.4889 = 0.117698, and (3 * 3 / 2) / 324.842 =
    // 0.0138529.
    const PathSignature whole = {1, 0.117698f, 0, 0.0138529f, 0, 0, 0};
    for (const auto& [r, c] : expected) {
        const PathSignature s = cell(map, width, r, c);
        for (std::size_t k = 0; k < 7; ++k) {
            // The tolerance is relative, so a term expected to be 0 must be exactly 0.
            EXPECT_NEAR(s[k], whole[k], 6e-6f * whole[k]) << "column " << c << ", term " << k;
        }
    }
}

TEST(Rasterize, SinglePointStrokeSetsOneCell) {
    const int32_t width = 12;
    FeatureFloatMap map = empty_map(width);
    rasterize_strokes({{{10.5f, -3.2f}}}, map, width);
    const auto touched = touched_cells(map, width);
    ASSERT_EQ(touched.size(), 1u);
    // Row: -3.2 + 63 = 59.8, truncated to 59. A lone point has no displacement, so just the mask
    // is set.
    EXPECT_EQ(touched[0], std::make_pair(59, 10));
    EXPECT_EQ(cell(map, width, 59, 10), (PathSignature{1, 0, 0, 0, 0, 0, 0}));
}

TEST(Rasterize, ClampsAtEveryBorder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t width = 13;
    struct Case {
        const char* name;
        Point point;
        int32_t row, column;
    };
    // Positions are truncated, then clamped. A position whose truncation does not fit 32 bits goes
    // to cell 0 instead, even when it is large and positive: x = 2147483520 ends in column 12, x =
    // 2147483648 in column 0.
    const Case cases[] = {
        {"left of the map", {-5.0f, 0.0f}, 63, 0},
        {"just left of column 0", {-0.75f, 0.0f}, 63, 0},
        {"right of the map", {100.0f, 0.0f}, 63, 12},
        {"at x = W", {13.0f, 0.0f}, 63, 12},
        {"in the last unit", {12.9f, 0.0f}, 63, 12},
        {"below row 0", {5.0f, -70.0f}, 0, 5},
        // 62.999999 in double; a single-precision sum would round to 63.
        {"just below row 63", {5.0f, -1e-6f}, 62, 5},
        {"in row 125", {5.0f, 62.5f}, 125, 5},
        {"beyond row 125", {5.0f, 80.0f}, 125, 5},
        {"largest x with a 32-bit truncation", {2147483520.0f, 0.0f}, 63, 12},
        {"x of 2^31", {2147483648.0f, 0.0f}, 63, 0},
        {"x far negative", {-3.0e9f, 0.0f}, 63, 0},
        {"x infinite", {inf, 0.0f}, 63, 0},
        {"x not a number", {nan, 0.0f}, 63, 0},
        {"y + 63 beyond 2^31", {5.0f, 3.0e9f}, 0, 5},
        {"y infinite", {5.0f, inf}, 0, 5},
        {"y not a number", {5.0f, nan}, 0, 5},
    };
    for (const Case& c : cases) {
        FeatureFloatMap map = empty_map(width);
        rasterize_strokes({{c.point}}, map, width);
        const auto touched = touched_cells(map, width);
        ASSERT_EQ(touched.size(), 1u) << c.name;
        EXPECT_EQ(touched[0], std::make_pair(c.row, c.column)) << c.name;
    }
}

TEST(Rasterize, LaterStrokesLeaveCellsAlreadySet) {
    const int32_t width = 24;
    const std::vector<Stroke> horizontal = {{{9.0f, 0.5f}, {21.0f, 0.5f}}};
    FeatureFloatMap alone = empty_map(width);
    rasterize_strokes(horizontal, alone, width);

    // A vertical stroke through column 15 crosses the horizontal one in row 63.
    const std::vector<Stroke> both = {horizontal[0], {{15.5f, -6.0f}, {15.5f, 6.0f}}};
    FeatureFloatMap crossed = empty_map(width);
    rasterize_strokes(both, crossed, width);

    // Both strokes reach this cell, and the one drawn first keeps it in every channel, so the
    // order of the stroke list matters.
    EXPECT_EQ(cell(crossed, width, 63, 15), cell(alone, width, 63, 15));
    EXPECT_EQ(cell(crossed, width, 63, 15)[2], 0.0f);  // no vertical displacement
    EXPECT_GT(cell(crossed, width, 62, 15)[2], 0.0f);  // the vertical stroke's own cells
    EXPECT_GT(cell(crossed, width, 64, 15)[2], 0.0f);
    for (int32_t c = 0; c < width; ++c) {
        EXPECT_EQ(cell(crossed, width, 63, c), cell(alone, width, 63, c)) << "column " << c;
    }
    // No line joins the end of one stroke to the start of the next.
    EXPECT_EQ(cell(crossed, width, 60, 18)[0], 0.0f);
}

TEST(Rasterize, EmptyStrokesDrawNothingAndMapSizeIsChecked) {
    FeatureFloatMap map = empty_map(10);
    // resample_stroke throws on an empty stroke, so rasterize_strokes has to pass over these
    // without resampling them.
    rasterize_strokes({{}, {}}, map, 10);
    EXPECT_TRUE(touched_cells(map, 10).empty());
    // Width 10 requires 7 * 126 * 10 = 8820 elements.
    FeatureFloatMap wrong(100, 0.0f);
    EXPECT_THROW(rasterize_strokes({{{1, 1}}}, wrong, 10), std::invalid_argument);
}

}  // namespace
}  // namespace inktex
