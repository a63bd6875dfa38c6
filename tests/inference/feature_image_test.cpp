/*
 * Tests the conversion of a feature map, stored as seven planes one after another, into an image
 * whose pixels hold seven bytes side by side. build_feature_image scales a channel by its own
 * maximum, rounds, and saturates to 0..255. Hand-worked rows pin down the arithmetic and coded
 * values the layout; pseudo-random maps are compared with a plain reference computation and show
 * that changing one channel leaves the others alone.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "inference/inference.h"

namespace inktex {
namespace {

constexpr int kChannelCount = 7;

// Deterministic values in [-500, 1500), so channels hold negatives and differing maxima.
std::vector<int32_t> pseudo_random_values(std::size_t count, uint32_t seed) {
    std::vector<int32_t> values;
    values.reserve(count);
    uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // The unsigned state wraps modulo 2^32 by definition. The shift leaves 24 bits, so the
        // cast cannot go negative and the remainder is in 0..1999 before 500 is taken off.
        state = state * 1664525u + 1013904223u;
        values.push_back(static_cast<int32_t>(state >> 8) % 2000 - 500);
    }
    return values;
}

uint8_t byte_at(const cv::Mat& image, int r, int c, int k) {
    // Channels are interleaved within a row: column 2, channel 3 is byte 2 * 7 + 3 = 17.
    return image.ptr<uint8_t>(r)[c * kChannelCount + k];
}

TEST(FeatureImage, Is126RowsOfSevenByteChannels) {
    for (const int cols : {1, 5}) {
        const cv::Mat image =
            build_feature_image(std::vector<int32_t>(7 * 126 * cols, 3), 126, cols);
        EXPECT_EQ(image.rows, 126);
        EXPECT_EQ(image.cols, cols);
        EXPECT_EQ(image.type(), CV_8UC(7));
        EXPECT_TRUE(image.isContinuous());
    }
}

struct ScaleCase {
    std::vector<int32_t> channel;  // one row of one channel
    std::vector<uint8_t> expected;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    for (const int32_t v : c.channel) *os << v << " ";
}

class ChannelScaling : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ChannelScaling, MapsTheMaximumTo255AndSaturates) {
    const ScaleCase& c = GetParam();
    const int cols = static_cast<int>(c.channel.size());
    // The case sits in channel 4; the others hold a different pattern with their own maxima.
    std::vector<int32_t> values;
    values.reserve(7 * cols);
    for (int k = 0; k < kChannelCount; ++k) {
        for (int i = 0; i < cols; ++i) {
            // Channel 0 peaks at 1000, so scaling the case {1, 0, -5, 1} by a maximum shared
            // between channels would turn its 1 into round(0.255) = 0 instead of 255.
            values.push_back(k == 4 ? c.channel[i] : 1000 * (i % 2) - 7 * k);
        }
    }
    const cv::Mat image = build_feature_image(values, 1, cols);
    for (int i = 0; i < cols; ++i) {
        EXPECT_EQ(byte_at(image, 0, i, 4), c.expected[i]) << "value " << c.channel[i];
    }
}

// In the first row 600 * 255 / 1000 = 153, and -300 saturates to 0. Rows whose maximum is 0 give
// zeros throughout. With the factor 0.5, the values 1, 3 and 5 become 0.5, 1.5 and 2.5, which
// round to 0, 2 and 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelScaling,
    ::testing::Values(
        ScaleCase{{1000, 600, 200, 0, -300}, {255, 153, 51, 0, 0}},
        ScaleCase{{255, 0, 1, 17, 128, 254, -1}, {255, 0, 1, 17, 128, 254, 0}},
        ScaleCase{{1, 0, -5, 1}, {255, 0, 0, 255}},
        ScaleCase{{0, 0, 0}, {0, 0, 0}},
        ScaleCase{{0, -1, -1000, 0}, {0, 0, 0, 0}},
        // Ties go to the even neighbour: the factor for 510 is exactly 0.5.
        ScaleCase{{510, 1, 3, 5}, {255, 0, 2, 2}},
        // The factor is (1/M)*255 in double precision, not 255/M: 7*(1/14)*255 is just
        // below 127.5 and 15*(1/50)*255 just above 76.5.
        ScaleCase{{14, 7}, {255, 127}},
        ScaleCase{{50, 15}, {255, 77}}));

TEST(FeatureImage, ValueAtChannelRowColumnLandsInThatByteOfThatPixel) {
    constexpr int rows = 3;
    constexpr int cols = 4;
    // Channel maximum 255 keeps every non-negative value, so each byte names its source.
    auto value = [](int k, int r, int c) {
        return (r == rows - 1 && c == cols - 1) ? 255 : 100 + 10 * k + 4 * r + c;
    };
    std::vector<int32_t> values(7 * rows * cols);
    for (int k = 0; k < kChannelCount; ++k) {
        for (int r = 0; r < rows; ++r) {
            // For k = 1, r = 2, c = 1 the source index is 12 + 8 + 1 = 21 and the value 119,
            // expected in row 2 at byte 1 * 7 + 1 = 8.
            for (int c = 0; c < cols; ++c) values[k * rows * cols + r * cols + c] = value(k, r, c);
        }
    }
    const cv::Mat image = build_feature_image(values, rows, cols);
    for (int k = 0; k < kChannelCount; ++k) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                EXPECT_EQ(byte_at(image, r, c, k), value(k, r, c)) << k << " " << r << " " << c;
            }
        }
    }
}

TEST(FeatureImage, MatchesTheFoldedScaleOnAFullSizeMap) {
    constexpr int rows = 126;
    constexpr int cols = 37;
    const std::vector<int32_t> values = pseudo_random_values(7 * rows * cols, 42);
    const cv::Mat image = build_feature_image(values, rows, cols);
    for (int k = 0; k < kChannelCount; ++k) {
        const auto first = values.begin() + k * rows * cols;
        const int32_t max_value = *std::max_element(first, first + rows * cols);
        const double scale = (1.0 / static_cast<double>(max_value)) * 255.0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const double scaled = std::nearbyint(first[r * cols + c] * scale);
                // Clamped before the cast, because converting a negative double such as -85 to
                // uint8_t is undefined.
                const auto expected = static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0));
                ASSERT_EQ(byte_at(image, r, c, k), expected) << k << " " << r << " " << c;
            }
        }
    }
}

TEST(FeatureImage, ScalesChannelsIndependently) {
    constexpr int rows = 126;
    constexpr int cols = 11;
    constexpr int plane = rows * cols;
    std::vector<int32_t> values = pseudo_random_values(7 * plane, 7);
    const cv::Mat before = build_feature_image(values, rows, cols);
    for (int i = 2 * plane; i < 3 * plane; ++i) values[i] = values[i] * 3 + 1;
    // The outlier is what makes the bytes differ clearly. Tripling alone mostly cancels against
    // the tripled maximum, while a maximum of 100000 shrinks the factor to 0.00255, so a former
    // 1499 becomes 4498 * 0.00255, about 11.
    values[2 * plane + 5] = 100000;
    const cv::Mat after = build_feature_image(values, rows, cols);

    std::vector<cv::Mat> before_channels;
    std::vector<cv::Mat> after_channels;
    cv::split(before, before_channels);
    cv::split(after, after_channels);
    for (int k = 0; k < kChannelCount; ++k) {
        // Comparing two matrices gives a mask that is nonzero where they differ; countNonZero
        // takes one channel, hence the split.
        const int differing = cv::countNonZero(before_channels[k] != after_channels[k]);
        if (k == 2) {
            EXPECT_GT(differing, 0);
        } else {
            EXPECT_EQ(differing, 0) << "channel " << k;
        }
    }
}

}  // namespace
}  // namespace inktex
