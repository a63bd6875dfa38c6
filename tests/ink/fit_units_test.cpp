// The header's inktex_fit_units: a host's ink in any unit comes out as the ink reader's records.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ink/ink.h"
#include "inktex.h"

namespace inktex::ink {
namespace {

InkPoint at(float x, float y) {
    InkPoint p{};
    p.x = x;
    p.y = y;
    return p;
}

const InkPoint kEnd = at(INKTEX_STROKE_END_X, INKTEX_STROKE_END_Y);
const InkPoint kSkip = at(INKTEX_SKIP_X, INKTEX_SKIP_Y);

// Float records of the ink multiplied by `factor`, as a host would send it, every reserved byte
// 0xAB so that the helper is seen to leave them alone.
std::vector<InkPoint> host_records(const Ink& ink, double factor) {
    std::vector<InkPoint> records;
    for (const InkStroke& stroke : ink.strokes) {
        for (const auto& p : stroke) {
            records.push_back(at(static_cast<float>(p[0] * factor), static_cast<float>(p[1] * factor)));
        }
        records.push_back(kEnd);
    }
    for (InkPoint& r : records) std::memset(r.reserved, 0xAB, sizeof r.reserved);
    return records;
}

std::vector<InkPoint> fitted(std::vector<InkPoint> records) {
    inktex_fit_units(records.data(), static_cast<int32_t>(records.size()));
    return records;
}

bool same_bits(const InkPoint& a, const InkPoint& b) { return std::memcmp(&a, &b, 8) == 0; }

TEST(FitUnits, AnyUnitGivesTheInkReadersRecords) {
    // Integer units: the float records at x1 are the source exactly, so the helper and the ink
    // reader must agree bit for bit; other units only by the rounding of the scaled source.
    const Ink ink = read_ink_file(std::string(INKTEX_SOURCE_DIR) + "/tests/data/crohme/MfrDB0131.inkml");
    const std::vector<InkPoint> reader = to_records(ink);
    for (const double factor : {0.1, 1.0, 100.0}) {
        SCOPED_TRACE(factor);
        const std::vector<InkPoint> host = host_records(ink, factor);
        const std::vector<InkPoint> out = fitted(host);
        ASSERT_EQ(out.size(), reader.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool marker = same_bits(reader[i], kEnd);
            if (factor == 1.0 || marker) {
                EXPECT_TRUE(same_bits(out[i], reader[i])) << i;
            } else {
                EXPECT_NEAR(out[i].x, reader[i].x, 1e-3) << i;
                EXPECT_NEAR(out[i].y, reader[i].y, 1e-3) << i;
            }
            EXPECT_EQ(std::memcmp(out[i].reserved, host[i].reserved, 8), 0) << i;
        }
    }
}

TEST(FitUnits, MarkersAreNotInk) {
    // Two strokes of extent 1 and 3 (median 2, scale 32), moved from (10, 20) to the origin.
    const std::vector<InkPoint> plain = {at(10, 20), at(11, 20), kEnd, at(10, 21), at(13, 21), kEnd};
    const std::vector<InkPoint> expected = {at(0, 0), at(32, 0), kEnd, at(0, 32), at(96, 32), kEnd};
    const std::vector<InkPoint> out = fitted(plain);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(same_bits(out[i], expected[i])) << i;

    // A skip marker inside a stroke neither ends it nor moves; a marker as the library reads it
    // after truncation is one too.
    const std::vector<InkPoint> skipped =
        fitted({at(10, 20), kSkip, at(11, 20), at(65535.5f, 0.5f), at(10, 21), at(13, 21), kEnd});
    const std::vector<InkPoint> want = {at(0, 0), kSkip, at(32, 0), at(65535.5f, 0.5f), at(0, 32), at(96, 32), kEnd};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_bits(skipped[i], want[i])) << i;

    // Points after the last stroke-end marker are one more stroke: extents 1, 3 and 5, scale 64/3.
    const std::vector<InkPoint> open = fitted({at(0, 0), at(1, 0), kEnd, at(0, 0), at(3, 0), kEnd, at(0, 0), at(5, 0)});
    EXPECT_FLOAT_EQ(open[4].x, 64.0f);
    EXPECT_FLOAT_EQ(open[7].x, static_cast<float>(5 * 64.0 / 3));
}

// 0.001 at the capped scale of 60, rounded as the helper rounds it.
const float kTiny = static_cast<float>(static_cast<double>(0.001f) * 60.0);

struct Degenerate {
    const char* label;
    std::vector<InkPoint> in;
    std::vector<InkPoint> out;
};

void PrintTo(const Degenerate& c, std::ostream* os) { *os << c.label; }

class FitUnitsDegenerate : public ::testing::TestWithParam<Degenerate> {};

TEST_P(FitUnitsDegenerate, Records) {
    const Degenerate& c = GetParam();
    const std::vector<InkPoint> got = fitted(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same_bits(got[i], c.out[i])) << i << ": " << got[i].x << ", " << got[i].y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitUnitsDegenerate,
    ::testing::Values(
        Degenerate{"OnlyMarkers", {kEnd, kSkip, kEnd}, {kEnd, kSkip, kEnd}},
        Degenerate{"SinglePointIsMovedOnly", {at(7, 9), kEnd}, {at(0, 0), kEnd}},
        Degenerate{"EqualPointsAreMovedOnly", {at(7, 9), kEnd, at(7, 9), at(7, 9), kEnd},
                   {at(0, 0), kEnd, at(0, 0), at(0, 0), kEnd}},
        // Only dots: the whole ink's larger side (32) becomes 64 units.
        Degenerate{"OnlyDots", {at(100, 100), kEnd, at(132, 108), kEnd, at(116, 100), at(116, 100), kEnd},
                   {at(0, 0), kEnd, at(64, 16), kEnd, at(32, 0), at(32, 0), kEnd}},
        // Tiny strokes in a long expression: capped so that nothing exceeds 60000.
        Degenerate{"CappedScale", {at(0, 0), at(0.001f, 0), kEnd, at(0, 0), at(0.001f, 0), kEnd, at(1000, 0), at(1000, 1), kEnd},
                   {at(0, 0), at(kTiny, 0), kEnd, at(0, 0), at(kTiny, 0), kEnd, at(60000, 0), at(60000, 60), kEnd}},
        // Left for the library to answer "data error".
        Degenerate{"NotANumber", {at(1, 2), at(NAN, 3), kEnd}, {at(1, 2), at(NAN, 3), kEnd}},
        Degenerate{"Infinite", {at(1, 2), at(INFINITY, 3), kEnd}, {at(1, 2), at(INFINITY, 3), kEnd}}),
    [](const ::testing::TestParamInfo<Degenerate>& info) { return std::string(info.param.label); });

// The stroke count walks one past the last record: at INT32_MAX records a 32-bit counter
// overflowed there (and looped for ever). A reader of virtual points stands in for 32 GiB of
// records: one stroke of ink.
int virtual_ink(const void*, int32_t i, double* x, double* y) {
    *x = static_cast<double>(i % 1000);
    *y = static_cast<double>(i % 7);
    return INKTEX_UNITS_INK_;
}

TEST(FitUnits, CountsStrokesUpToTheLargestCount) {
    EXPECT_EQ(inktex_units_within_(nullptr, INT32_MAX, virtual_ink, 1e9), 1);
}

TEST(FitUnits, NoRecords) {
    inktex_fit_units(nullptr, 5);
    InkPoint one = at(3, 4);
    inktex_fit_units(&one, 0);
    EXPECT_TRUE(same_bits(one, at(3, 4)));
}

}  // namespace
}  // namespace inktex::ink
