/*
 * Exercises how flat x, y coordinates are cut into strokes and how strokes are then moved and
 * scaled. segment_strokes splits the list at stroke-end markers; scale_strokes rewrites the points
 * in place and returns a whole-number width, where a value below 1 means there is no usable width.
 * The tests chain the two in that order or build strokes by hand, and compare floats exactly where
 * the rounding matters.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"

namespace inktex {
namespace {

constexpr float kEnd = kMarkerCoordinate;

int64_t points_of(const std::vector<float>& coords) {
    // Two floats make one point, so the 16 values of the first test count as 8 points.
    return static_cast<int64_t>(coords.size() / 2);
}

void expect_stroke(const Stroke& stroke, const std::vector<Point>& expected) {
    // A fatal check, since the loop indexes stroke by expected's length; it leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(stroke.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_FLOAT_EQ(stroke[k].x, expected[k].x) << "point " << k;
        EXPECT_FLOAT_EQ(stroke[k].y, expected[k].y) << "point " << k;
    }
}

TEST(Strokes, SplitsAtStrokeEndsPassesSkipsAndScalesToWidth22) {
    // (kEnd, 0) closes a stroke and (0, kEnd) is passed over without closing one, so (5, 5) and
    // (20, 5) stay together. The last pair, (30, 30), has no end after it and is dropped.
    const std::vector<float> coords = {0, 0,  10, 0,    kEnd, 0, 5,    5,
                                       0, kEnd, 20, 5, kEnd, 0, 30, 30};
    std::vector<Stroke> strokes = segment_strokes(coords.data(), points_of(coords));
    ASSERT_EQ(strokes.size(), 2u);
    expect_stroke(strokes[0], {{0, 0}, {10, 0}});
    expect_stroke(strokes[1], {{5, 5}, {20, 5}});

    // The smallest x over both strokes, 0, is their shared origin: x = 5 becomes 5 * 0.69475 + 9 =
    // 12.47375. The width is the largest new x, 22.895, cut to 22; y is scaled but not shifted.
    EXPECT_EQ(scale_strokes(strokes), 22);
    expect_stroke(strokes[0], {{9, 0}, {15.9475f, 0}});
    expect_stroke(strokes[1], {{12.47375f, 3.47375f}, {22.895f, 3.47375f}});
    // Subtract, multiply, add, each in single precision.
    EXPECT_EQ(strokes[1][1].x, 20.0f * 0.69475f + 9.0f);
}

TEST(Strokes, EmptyStrokesMissingEndsAndMarkerLikePoints) {
    struct Case {
        const char* name;
        std::vector<float> coords;
        std::vector<std::size_t> stroke_sizes;
    };
    const Case cases[] = {
        {"two ends in a row", {1, 1, kEnd, 0, kEnd, 0}, {1, 0}},
        {"leading end", {kEnd, 0, 1, 1, kEnd, 0}, {0, 1}},
        {"no end at all", {1, 1, 2, 2, 0, kEnd}, {}},
        {"65535 pairs are ordinary before an end", {kEnd, kEnd, kEnd, 12, kEnd, 0}, {2}},
        {"and dropped after the last end", {1, 1, kEnd, 0, kEnd, kEnd}, {1}},
        {"skip only", {0, kEnd, kEnd, 0}, {0}},
    };
    for (const Case& c : cases) {
        const std::vector<Stroke> strokes = segment_strokes(c.coords.data(), points_of(c.coords));
        ASSERT_EQ(strokes.size(), c.stroke_sizes.size()) << c.name;
        for (std::size_t k = 0; k < strokes.size(); ++k) {
            EXPECT_EQ(strokes[k].size(), c.stroke_sizes[k]) << c.name << ", stroke " << k;
        }
    }
}

TEST(Strokes, WidthOfAStrokeListWithOneXIsNine) {
    // With a single x the extent is 0, which leaves just the 9 added to it.
    std::vector<Stroke> strokes = {{{4, 1}, {4, -7}}, {{4, 30}}};
    EXPECT_EQ(scale_strokes(strokes), 9);
    EXPECT_EQ(strokes[0][1].x, 9.0f);
    EXPECT_EQ(strokes[0][1].y, -7.0f * 0.69475f);
}

TEST(Strokes, EmptyStrokesDoNotTakePartInTheExtent) {
    std::vector<Stroke> strokes = {{}, {{5, 0}, {25, 0}}, {}};
    EXPECT_EQ(scale_strokes(strokes), static_cast<int32_t>(20.0f * 0.69475f + 9.0f));
    EXPECT_EQ(strokes[1][0].x, 9.0f);
    std::vector<Stroke> none = {{}, {}};
    EXPECT_LT(scale_strokes(none), 1);
    std::vector<Stroke> empty_list;
    EXPECT_LT(scale_strokes(empty_list), 1);
}

TEST(Strokes, WidthIsInvalidForNonFiniteOrTooWideExtents) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<Stroke> strokes;
    };
    const Case invalid[] = {
        {"all not a number", {{{nan, 0}, {nan, 1}}}},
        {"all infinite", {{{inf, 0}, {inf, 1}}}},
        {"both infinities", {{{inf, 0}}, {{-inf, 1}}}},
        {"mixed", {{{nan, 0}, {inf, 1}, {-inf, 2}}}},
        // (max - min) * 0.69475 + 9 is exactly 2^31.
        {"too wide", {{{0, 0}, {3.09101645e9f, 0}}}},
    };
    // Copied per case because scale_strokes changes its argument and the table is const.
    for (Case c : invalid) {
        EXPECT_LT(scale_strokes(c.strokes), 1) << c.name;
    }
    // One float below, the width is the largest float below 2^31.
    std::vector<Stroke> widest = {{{0, 0}, {3.09101619e9f, 0}}};
    // Floats just below 2^31 are 128 apart, so this is 2^31 - 128.
    EXPECT_EQ(scale_strokes(widest), 2147483520);
}

}  // namespace
}  // namespace inktex
