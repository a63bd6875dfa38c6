// The network input of whole requests through m_inference: what reaches forward is the
// feature image of the ink, as floats over 255, cut to 1000 columns when wider than 2000.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "api/library.h"
#include "features/features.h"
#include "inference/inference.h"
#include "ink/ink.h"
#include "recording_network.h"
#include "support/test_support.h"

namespace inktex {
namespace {

using inktex::testing::recording_network;
using inktex::testing::seen_input;

constexpr int kChannelCount = 7;

using testing::record;

// The feature image of a request, built the way the library builds it from the records.
cv::Mat feature_image_of(const std::vector<InkPoint>& ink) {
    std::vector<float> coords;
    coords.reserve(2 * ink.size());
    for (const InkPoint& p : ink) {
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.y)));
    }
    int32_t height = 0;
    int32_t width = 0;
    TrajectoryFeatureMap map =
        extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
    if (map.size() == 1) return cv::Mat();
    return build_feature_image(std::move(map), height, width);
}

// One wavy stroke of `points` positions 10 units apart, the last moved `extra` units further
// right, then its stroke-end marker. The wave is tall enough that a unit of x is about a third
// of a map column, so some `extra` hits every width.
std::vector<InkPoint> wave_ink(int points, int extra) {
    std::vector<InkPoint> ink;
    ink.reserve(points + 1);
    for (int i = 0; i < points; ++i) {
        const float x = 100.0f + 10.0f * i + (i == points - 1 ? extra : 0);
        ink.push_back(record(x, 300.0f + 100.0f * std::sin(i / 4.0f)));
    }
    ink.push_back(record(65535.0f, 0.0f));
    return ink;
}

int map_width(const std::vector<InkPoint>& ink) {
    const cv::Mat image = feature_image_of(ink);
    return image.empty() ? -1 : image.cols;
}

// A wave whose feature map is exactly `width` columns wide.
std::vector<InkPoint> ink_of_width(int width) {
    constexpr int kProbe = 500;
    const int estimate = kProbe * width / map_width(wave_ink(kProbe, 0));
    for (int points = estimate - 5; points <= estimate + 5; ++points) {
        for (int extra = 0; extra < 40; ++extra) {
            std::vector<InkPoint> ink = wave_ink(points, extra);
            const int w = map_width(ink);
            if (w == width) return ink;
            if (w > width) break;
        }
    }
    ADD_FAILURE() << "no wave gives a map " << width << " columns wide";
    return {};
}

class NetworkInput : public ::testing::Test {
protected:
    void SetUp() override {
        library_state() = LibraryState{};
        torch::jit::Module network = recording_network("5, 9, 0");
        const std::string network_path = inktex::testing::temp_path(".pt");
        network.save(network_path);
        const std::string dictionary = inktex::testing::write_temp_file("x\t5\n+\t9\n");
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(inktex::init(dictionary.c_str(), network_path.c_str()), 1);
        ::testing::internal::GetCapturedStdout();
    }

    // Runs the request and returns what forward was given.
    at::Tensor network_input_for(const std::vector<InkPoint>& ink) {
        const std::string text = inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size()));
        EXPECT_EQ(text, "x +");
        return seen_input(library_state().model);
    }
};

// Every element of `seen` is the byte of `image` (columns from 0) over 255, channel by channel.
void expect_input_is_image(const at::Tensor& seen, const cv::Mat& image) {
    ASSERT_EQ(seen.scalar_type(), at::kFloat);
    ASSERT_EQ(seen.sizes(), (std::vector<int64_t>{1, 7, 126, seen.size(3)}));
    ASSERT_LE(seen.size(3), image.cols);
    const auto view = seen.accessor<float, 4>();
    int64_t mismatches = 0;
    for (int k = 0; k < kChannelCount; ++k) {
        for (int r = 0; r < 126; ++r) {
            const uint8_t* row = image.ptr<uint8_t>(r);
            for (int c = 0; c < seen.size(3); ++c) {
                const float expected = static_cast<float>(row[c * kChannelCount + k]) / 255.0f;
                if (view[0][k][r][c] != expected && mismatches++ == 0) {
                    ADD_FAILURE() << "first mismatch at channel " << k << ", row " << r
                                  << ", column " << c << ": " << view[0][k][r][c] << " for "
                                  << expected;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(NetworkInput, IsTheFeatureImageOfARealExpression) {
    const std::vector<InkPoint> ink =
        ink::to_records(ink::read_ink_file(inktex::testing::source_sample("18_em_0.inkml")));
    const cv::Mat image = feature_image_of(ink);
    ASSERT_FALSE(image.empty());
    ASSERT_LE(image.cols, 2000);

    const at::Tensor seen = network_input_for(ink);
    ASSERT_EQ(seen.size(3), image.cols);
    expect_input_is_image(seen, image);
    // Channel 0 is the ink mask: touched cells read 1.0 and the columns left of the ink 0.
    EXPECT_EQ(seen[0][0].max().item<float>(), 1.0f);
    EXPECT_EQ(seen.slice(3, 0, 9).abs().max().item<float>(), 0.0f);
    EXPECT_TRUE(seen[0][0].eq(0.0f).logical_or(seen[0][0].eq(1.0f)).all().item<bool>());
}

TEST_F(NetworkInput, MapOf2000ColumnsReachesTheNetworkWhole) {
    const std::vector<InkPoint> ink = ink_of_width(2000);
    ASSERT_FALSE(ink.empty());
    const at::Tensor seen = network_input_for(ink);
    ASSERT_EQ(seen.size(3), 2000);
    expect_input_is_image(seen, feature_image_of(ink));
}

TEST_F(NetworkInput, MapOf2001ColumnsReachesTheNetworkAsItsFirst1000) {
    const std::vector<InkPoint> ink = ink_of_width(2001);
    ASSERT_FALSE(ink.empty());
    const cv::Mat image = feature_image_of(ink);
    // The wave has ink beyond column 999, which the network never sees.
    ASSERT_GT(cv::countNonZero(image.reshape(1, 126).colRange(1000 * 7, 2001 * 7)), 0);
    const at::Tensor seen = network_input_for(ink);
    ASSERT_EQ(seen.size(3), 1000);
    expect_input_is_image(seen, image);
}

}  // namespace
}  // namespace inktex
