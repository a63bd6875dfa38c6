// The drawing without held resamplings, the band of a wide map, and the resampling limit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"
#include "ink/ink.h"
#include "support/test_support.h"

namespace inktex {
namespace {

// A coordinate pair holding this value in x or y is a marker, not a point of the writing.
constexpr float kEnd = kMarkerCoordinate;

// Widened before multiplying, so the product is formed in size_t. A band of 1000 columns takes 7 *
// 126 * 1000 = 882000 values.
std::size_t map_size(int32_t width) {
    return static_cast<std::size_t>(kChannels) * kMapHeight * static_cast<std::size_t>(width);
}

// Truncates a position to a cell and clamps it to 0..last, so -3.2 gives 0 and, with last = 12,
// 13.9 gives 12. Positions that a 32-bit integer cannot hold go to cell 0, even large positive
// ones.
int32_t cell_of(double position, int32_t last) {
    // The open interval from -2^31 - 1 to 2^31 is what truncates into int32_t; converting anything
    // else is undefined behaviour. The negated form also catches NaN, for which both comparisons
    // are false.
    if (!(position > -2147483649.0 && position < 2147483648.0)) {
        return 0;
    }
    return std::clamp(static_cast<int32_t>(position), 0, last);
}

// The drawing spelled out: both resamplings and every signature of a stroke held at once.
FeatureFloatMap reference_drawing(const std::vector<Stroke>& strokes, int32_t width) {
    FeatureFloatMap map(map_size(width), 0.0f);
    const std::size_t plane = static_cast<std::size_t>(kMapHeight) * width;
    // Shared by the strokes, so the first ink to reach a cell keeps it. A separate flag is needed
    // because a signature may hold zeros, which look like an untouched cell.
    std::vector<bool> taken(plane, false);
    for (const Stroke& stroke : strokes) {
        if (stroke.empty()) continue;
        const std::vector<Point> coarse = resample_stroke(stroke, 1.0f, 1);
        const std::vector<Point> dense = resample_stroke(stroke, 1.0f, 2);
        const std::vector<PathSignature> signatures = local_signatures(coarse);
        for (std::size_t j = 0; j < dense.size(); ++j) {
            const int32_t column = cell_of(dense[j].x, width - 1);
            // x is used as a column directly, while y is centred on 0 and moved down by 63: y =
            // -22.5 becomes 40.5, row 40. The sum is taken in double so that float rounding cannot
            // push a point across a row border.
            const int32_t row = cell_of(static_cast<double>(dense[j].y) + 63.0, kMapHeight - 1);
            const std::size_t cell = static_cast<std::size_t>(row) * width + column;
            if (taken[cell]) continue;
            taken[cell] = true;
            for (int32_t k = 0; k < kChannels; ++k) {
                // Dense points 2i and 2i + 1 share coarse signature i, so the dense list must not
                // be longer than twice the signatures. Channels lie one whole plane apart.
                map[k * plane + cell] = signatures[j / 2][k];
            }
        }
    }
    return map;
}

// Strokes in map coordinates: long and short segments, repeated points, single points, turns
// back over earlier ink, and points beyond every border of a map `width` wide.
std::vector<Stroke> random_strokes(uint32_t seed, int32_t width, int count) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same sequence of draws on any
    // platform and a failing case can be repeated.
    uint32_t state = seed * 2654435761u + 12345u;
    const auto unit = [&state] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, and dividing by 2^24 keeps the result at or above
        // 0 and below 1.
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    std::vector<Stroke> strokes;
    for (int s = 0; s < count; ++s) {
        Stroke stroke;
        // Members of a braced list are evaluated left to right, so x takes the first draw and y
        // the second. Swapping the two would change the strokes of every seed.
        Point p{9.0f + unit() * static_cast<float>(width - 9), (unit() - 0.5f) * 120.0f};
        const int points = 1 + static_cast<int>(unit() * 25.0f);
        for (int i = 0; i < points; ++i) {
            stroke.push_back(p);
            const float kind = unit();
            if (kind < 0.1f) continue;  // the same point again
            // One draw picks the kind of step: below 0.7 x moves by at most 1.65, from there on by
            // up to about a third of the width. From 0.9 on, y may jump by 75 as well. Subtracting
            // 0.45 instead of 0.5 makes x drift to the right.
            const float reach = kind < 0.7f ? 3.0f : static_cast<float>(width) * 0.6f;
            p.x = p.x + (unit() - 0.45f) * reach;
            p.y = p.y + (unit() - 0.5f) * (kind < 0.9f ? 6.0f : 150.0f);
        }
        strokes.push_back(stroke);
    }
    return strokes;
}

// Stricter than ==, since it tells 0.0 from -0.0 and accepts NaNs with equal bits. The sizes are
// compared first so that memcmp cannot read past the shorter map.
bool same_bits(const FeatureFloatMap& a, const FeatureFloatMap& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Drawing, EqualsBothResamplingsAndTheirWindowsHeldWhole) {
    for (const int32_t width : {13, 64, 700, 2600}) {
        for (uint32_t seed = 0; seed < 12; ++seed) {
            // The number of strokes cycles from 1 to 9 with the seed, so both lone strokes and
            // crowded maps with contested cells occur.
            const std::vector<Stroke> strokes = random_strokes(seed, width, 1 + seed % 9);
            FeatureFloatMap drawn(map_size(width), 0.0f);
            rasterize_strokes(strokes, drawn, width);
            EXPECT_TRUE(same_bits(drawn, reference_drawing(strokes, width)))
                << "width " << width << ", seed " << seed;
        }
    }
}

// Channel maxima of a whole map in its integer form.
ChannelMaxima maxima_of(const FeatureFloatMap& map, int32_t width) {
    const std::size_t plane = static_cast<std::size_t>(kMapHeight) * width;
    ChannelMaxima maxima;
    for (int32_t k = 0; k < kChannels; ++k) {
        // Starting from the lowest integer instead of 0 lets a channel whose cells are all
        // negative report its negative maximum.
        int32_t m = std::numeric_limits<int32_t>::min();
        for (std::size_t i = 0; i < plane; ++i) {
            m = std::max(m, encode_feature_value(map[k * plane + i]));
        }
        maxima[k] = m;
    }
    return maxima;
}

// The first `columns` columns of a map, in the map's own element order.
FeatureFloatMap first_columns(const FeatureFloatMap& map, int32_t width, int32_t columns) {
    FeatureFloatMap band;
    for (int32_t k = 0; k < kChannels; ++k) {
        for (int32_t r = 0; r < kMapHeight; ++r) {
            // The source rows are `width` apart, but the copies are packed `columns` apart, so the
            // result is laid out like a map that is `columns` wide. It needs columns <= width.
            const std::size_t start = feature_index(k, r, 0, width);
            const auto row = map.begin() + static_cast<std::ptrdiff_t>(start);
            band.insert(band.end(), row, row + columns);
        }
    }
    return band;
}

// Every cell of the map reached by strokes that run leftwards, so channel 1 (displacement in
// x) is negative everywhere and no untouched 0 raises its maximum.
std::vector<Stroke> leftward_rows(int32_t width) {
    std::vector<Stroke> strokes;
    for (int32_t r = 0; r < kMapHeight; ++r) {
        // Adding 63 to y gives r + 0.5, the middle of row r. Starting at width + 0.9 and ending at
        // 0 takes the stroke across the first and last columns.
        const float y = static_cast<float>(r) - 62.5f;
        strokes.push_back({{static_cast<float>(width) + 0.9f, y}, {0.0f, y}});
    }
    return strokes;
}

TEST(MapBand, HoldsTheMapsFirstColumnsAndTheWholeMapsMaxima) {
    struct Case {
        std::string name;
        int32_t width;
        int32_t columns;
        std::vector<Stroke> strokes;
    };
    std::vector<Case> cases;
    for (uint32_t seed = 0; seed < 6; ++seed) {
        for (const int32_t width : {2001, 3500, 5000}) {
            cases.push_back({"random " + std::to_string(seed), width, 1000,
                             random_strokes(seed, width, 4 + seed)});
        }
    }
    // The band stays blank here, so maxima gathered from the band alone would miss this ink.
    cases.push_back({"ink only right of the band", 3000, 1000,
                     {{{2500.0f, -3.0f}, {2600.0f, 20.0f}, {2550.0f, 40.0f}}}});
    cases.push_back({"no ink at all", 2400, 1000, {}});
    cases.push_back({"every cell leftward", 13, 5, leftward_rows(13)});
    std::vector<Stroke> one_cell_free = leftward_rows(13);
    // Ending at x = 1 instead of 0 stops the stroke in column 1; y = -22.5 keeps it in row 40.
    one_cell_free[40] = {{13.9f, -22.5f}, {1.0f, -22.5f}};  // column 0 of row 40 stays free
    cases.push_back({"every cell leftward but one", 13, 5, one_cell_free});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", width " + std::to_string(c.width));
        FeatureFloatMap whole(map_size(c.width), 0.0f);
        rasterize_strokes(c.strokes, whole, c.width);
        FeatureFloatMap band(map_size(c.columns), 0.0f);
        ChannelMaxima maxima{};
        rasterize_band(c.strokes, c.width, band, c.columns, maxima);
        EXPECT_TRUE(same_bits(band, first_columns(whole, c.width, c.columns)));
        EXPECT_EQ(maxima, maxima_of(whole, c.width));
    }
    // The two fully inked maps tell the untouched 0 from a negative maximum.
    FeatureFloatMap band(map_size(5), 0.0f);
    ChannelMaxima full{};
    ChannelMaxima all_but_one{};
    rasterize_band(leftward_rows(13), 13, band, 5, full);
    // Cleared so that the second drawing starts from a blank band and not on top of the first.
    band.assign(map_size(5), 0.0f);
    rasterize_band(one_cell_free, 13, band, 5, all_but_one);
    // In the second map a single untouched cell, worth 0, outweighs the negative values around it.
    EXPECT_LT(full[1], 0);
    EXPECT_EQ(all_but_one[1], 0);
}

TEST(MapBand, RejectsWhatTheWholeMapRejects) {
    const std::vector<Stroke> strokes = {{{9.0f, 0.0f}, {12.0f, 0.0f}}};
    FeatureFloatMap band(map_size(10), 0.0f);
    ChannelMaxima maxima{};
    // In turn: a band buffer sized for 10 columns but announced as 11, a band wider than its map,
    // and a map wider than the largest allowed.
    EXPECT_THROW(rasterize_band(strokes, 3000, band, 11, maxima), std::invalid_argument);
    EXPECT_THROW(rasterize_band(strokes, 5, band, 10, maxima), std::invalid_argument);
    EXPECT_THROW(rasterize_band(strokes, kMaxMapWidth + 1, band, 10, maxima),
                 std::invalid_argument);

    // Far from 0 the resampled points scatter by whole units of rounding, and the signature
    // of a window gets values that have no 32-bit encoding.
    const std::vector<Stroke> far = {{{9.0f, 3.0e37f}, {40.0f, 3.0e37f}}};
    FeatureFloatMap whole(map_size(3000), 0.0f);
    // Drawing the floats succeeds; it is the integer encoding that throws. The band call encodes
    // while it gathers its maxima, so there the same error comes out of the drawing itself.
    rasterize_strokes(far, whole, 3000);
    EXPECT_THROW(maxima_of(whole, 3000), std::range_error);
    FeatureFloatMap wide_band(map_size(1000), 0.0f);
    EXPECT_THROW(rasterize_band(far, 3000, wide_band, 1000, maxima), std::range_error);
}

TEST(ResampledLength, SumsEachStrokesRoundedLength) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest int64_t stands for a length that is not finite or is too large to count, so
    // comparing it with a limit still refuses it.
    const int64_t beyond = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        std::vector<Stroke> strokes;
        int64_t length;
    };
    // A length of 0.5 counts as 1 and one of 0.3 as 0, and an empty stroke or a lone point adds
    // nothing. In the last case each length is below 2^53, about 9.007e15, but their sum of 1.2e16
    // is not.
    const Case cases[] = {
        {"none", {}, 0},
        {"3-4-5 and a half rounded up", {{{0, 0}, {3, 4}}, {{0, 0}, {0.5f, 0}}}, 6},
        {"short and single points", {{{0, 0}, {0.3f, 0}}, {{5, 5}}, {}}, 0},
        {"zigzag", {{{0, 0}, {1000, 0}, {0, 0}, {1000, 0}}}, 3000},
        {"infinite", {{{0, 0}, {1, 1}}, {{0, 0}, {0, inf}}}, beyond},
        {"not a number", {{{0, 0}, {nan, 0}}}, beyond},
        {"past 2^53 in all", {{{0, 0}, {6.0e15f, 0}}, {{0, 0}, {6.0e15f, 0}}}, beyond},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resampled_length(c.strokes), c.length) << c.name;
    }
}

TEST(ResampledLength, DrawingBeyondTheLimitIsRefusedBeforeItStarts) {
    // Two strokes whose rounded lengths together pass the limit by one unit.
    const float limit = static_cast<float>(kMaxResampledLength);
    const std::vector<Stroke> strokes = {{{9.0f, 0.0f}, {9.0f + limit, 0.0f}},
                                         {{9.0f, 1.0f}, {10.0f, 1.0f}}};
    // Guards the premise: if 9 + limit were rounded as a float, the first stroke would have
    // another length and the case would no longer sit one unit past the limit.
    ASSERT_EQ(resampled_length(strokes), kMaxResampledLength + 1);
    FeatureFloatMap map(map_size(20), 0.0f);
    EXPECT_THROW(rasterize_strokes(strokes, map, 20), std::length_error);
    FeatureFloatMap band(map_size(10), 0.0f);
    ChannelMaxima maxima{};
    EXPECT_THROW(rasterize_band(strokes, 20, band, 10, maxima), std::length_error);
    // Still blank, so the length was checked before the first cell was written. The map is just 20
    // columns wide, which shows that a narrow map does not excuse a long stroke.
    EXPECT_EQ(map, FeatureFloatMap(map_size(20), 0.0f));
}

// The coordinates the request driver hands over for a sample file, its x stretched by
// `factor` (then truncated again) to make wider maps of the same writing.
std::vector<float> stretched_sample(const std::string& file, double factor) {
    const std::vector<InkPoint> records = ink::to_records(
        ink::read_ink_file(std::string(INKTEX_SOURCE_DIR) + "/tests/data/crohme/" + file));
    std::vector<float> coords;
    for (const InkPoint& p : records) {
        // A marker is recognised by its exact value, so stretching its x would turn it into an
        // ordinary point and join two strokes.
        const bool marker = p.x == kEnd || p.y == kEnd;
        const double x = marker ? p.x : static_cast<int32_t>(p.x) * factor;
        coords.push_back(static_cast<float>(static_cast<int32_t>(x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.y)));
    }
    return coords;
}

// A zigzag of `turns` segments between x = 0 and x = `reach`, wobbling in y.
std::vector<float> zigzag(int turns, float reach) {
    std::vector<float> coords;
    for (int i = 0; i <= turns; ++i) {
        coords.push_back(i % 2 == 0 ? 0.0f : reach);
        // The y values run 0, 37, 74, 11 and so on, which keeps neighbouring segments from lying
        // on top of each other.
        coords.push_back(static_cast<float>((i * 37) % 100));
    }
    // The marker closes the single stroke.
    coords.insert(coords.end(), {kEnd, 0.0f});
    return coords;
}

TEST(Extract, BandEntryGivesTheWholeMapsFirstColumnsAndMaxima) {
    const char* files[] = {"504_em_46.inkml", "512_em_281.inkml", "MfrDB0131.inkml",
                           "RIT_2014_233.inkml", "formulaire008-equation067.inkml"};
    int wide = 0;
    int maxima_beyond_band = 0;
    for (const char* file : files) {
        // Stretched to about these widths: the sample as it is, and three beyond 2000 columns.
        std::vector<float> plain = stretched_sample(file, 1.0);
        int32_t plain_height = 0;
        int32_t plain_width = 0;
        extract_trajectory_features(plain, static_cast<int64_t>(plain.size()), plain_height,
                                    plain_width);
        // Keeps the divisor of the stretch factor below above zero.
        ASSERT_GT(plain_width, 9);
        for (const double target : {0.0, 2050.0, 3300.0, 4900.0}) {
            // Nine columns are treated as a margin that does not grow with the writing. For a
            // plain width of 509 and a target of 2050 the factor is 2041 / 500 = 4.082.
            const double factor = target == 0.0 ? 1.0 : (target - 9.0) / (plain_width - 9.0);
            SCOPED_TRACE(std::string(file) + " x " + std::to_string(factor));
            std::vector<float> work = stretched_sample(file, factor);
            // Copied before the first extraction, so the second starts from the same coordinates
            // whatever the first does to its input.
            std::vector<float> band_work = work;
            int32_t height = 0;
            int32_t width = 0;
            const TrajectoryFeatureMap whole = extract_trajectory_features(
                work, static_cast<int64_t>(work.size()), height, width);
            ASSERT_EQ(whole.size(), map_size(width));
            if (width > 5000) continue;  // the test holds both maps; wider ones have the bench

            int32_t band_height = 0;
            int32_t band_width = 0;
            ChannelMaxima maxima;
            // A recognisable filler: if it is still there afterwards, the call did not touch the
            // maxima.
            maxima.fill(-7);
            const TrajectoryFeatureMap band = extract_trajectory_features(
                band_work, static_cast<int64_t>(band_work.size()), band_height, band_width, 2000,
                1000, maxima);
            EXPECT_EQ(band_height, height);
            EXPECT_EQ(band_width, width);
            // Up to 2000 columns the band entry returns the whole map and leaves the maxima alone.
            // Wider maps come back as their first 1000 columns.
            if (width <= 2000) {
                EXPECT_EQ(band, whole);
                EXPECT_EQ(maxima, (ChannelMaxima{-7, -7, -7, -7, -7, -7, -7}));
                continue;
            }
            ++wide;
            ASSERT_EQ(band.size(), map_size(1000));
            ChannelMaxima whole_maxima;
            ChannelMaxima band_own;
            for (int32_t k = 0; k < kChannels; ++k) {
                const auto plane = whole.begin() + static_cast<std::ptrdiff_t>(k * 126 * width);
                whole_maxima[k] = *std::max_element(plane, plane + 126 * width);
                const auto own = band.begin() + static_cast<std::ptrdiff_t>(k * 126 * 1000);
                band_own[k] = *std::max_element(own, own + 126 * 1000);
            }
            EXPECT_EQ(maxima, whole_maxima);
            // Counts the maps whose peak lies right of the band. Without such a map, maxima taken
            // from the band alone would pass the comparison above.
            maxima_beyond_band += maxima != band_own ? 1 : 0;
            for (int32_t k = 0; k < kChannels; ++k) {
                for (int32_t r = 0; r < kMapHeight; ++r) {
                    for (int32_t c = 0; c < 1000; ++c) {
                        // The same cell has different offsets in the two maps because their rows
                        // are 1000 and `width` long, so each side needs its own width.
                        ASSERT_EQ(band[feature_index(k, r, c, 1000)],
                                  whole[feature_index(k, r, c, width)])
                            << k << " " << r << " " << c;
                    }
                }
            }
        }
    }
    // The stretched samples must reach the band path, and some with a maximum beyond the band.
    EXPECT_GE(wide, 12);
    EXPECT_GE(maxima_beyond_band, 1);
}

TEST(Extract, ResampledLengthBeyondTheLimitGivesTheOneElementForm) {
    // Each segment spans the map once, so the length is about the width times the turns.
    const int over_turns = static_cast<int>(kMaxResampledLength / 100000) + 100;
    std::vector<float> over = zigzag(over_turns, 300000.0f);
    std::vector<float> under = zigzag(20, 300000.0f);

    // The premise, through the same steps the entry takes.
    std::vector<float> check = over;
    const int64_t n = static_cast<int64_t>(check.size() / 2);
    // Works in place on a copy, since `over` must reach the entry with its raw coordinates. The
    // order matters: strokes are cut from normalized points, and the length is measured after
    // scaling.
    normalize_trajectory(check.data(), n);
    std::vector<Stroke> strokes = segment_strokes(check.data(), n);
    const int32_t map_width = scale_strokes(strokes);
    ASSERT_GT(map_width, 2000);
    ASSERT_LT(map_width, 1000000);
    ASSERT_GT(resampled_length(strokes), kMaxResampledLength);

    // Values that no extraction would report, so finding them again below proves that a refusal
    // leaves both outputs unwritten.
    int32_t height = -3;
    int32_t width = -4;
    ChannelMaxima maxima{};
    EXPECT_EQ(extract_trajectory_features(over, static_cast<int64_t>(over.size()), height, width,
                                          2000, 1000, maxima),
              TrajectoryFeatureMap{0});
    EXPECT_EQ(height, -3);
    EXPECT_EQ(width, -4);
    // The same writing with fewer turns is drawn.
    const TrajectoryFeatureMap drawn = extract_trajectory_features(
        under, static_cast<int64_t>(under.size()), height, width, 2000, 1000, maxima);
    // The map is cut to the band, while `width` still reports the full width of the drawing.
    EXPECT_EQ(drawn.size(), map_size(1000));
    EXPECT_GT(width, 2000);
    // The maxima began as zeros, so this also shows that the band path filled them in.
    EXPECT_EQ(maxima[0], 1000);
}

}  // namespace
}  // namespace inktex
