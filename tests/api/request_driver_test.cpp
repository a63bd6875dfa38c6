// Whole requests on maps too wide to hold and on hostile but valid ink: the driver's answers,
// and the image a wide map gives the network.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "api/library.h"
#include "api/request_driver.h"
#include "features/features.h"
#include "inference/inference.h"
#include "inference/recording_network.h"
#include "ink/ink.h"
#include "support/test_support.h"

namespace inktex {
namespace {

constexpr float kEnd = kMarkerCoordinate;

using testing::record;

std::vector<float> driver_coordinates(const std::vector<InkPoint>& ink) {
    std::vector<float> coords;
    for (const InkPoint& p : ink) {
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.y)));
    }
    return coords;
}

// The scaled strokes of a request, from the extraction's own first steps.
std::vector<Stroke> scaled_strokes(const std::vector<InkPoint>& ink, int32_t& width) {
    std::vector<float> coords = driver_coordinates(ink);
    const int64_t n = static_cast<int64_t>(coords.size() / 2);
    normalize_trajectory(coords.data(), n);
    std::vector<Stroke> strokes = segment_strokes(coords.data(), n);
    width = scale_strokes(strokes);
    return strokes;
}

// The map width a request would get (0 for none).
int32_t width_of(const std::vector<InkPoint>& ink) {
    int32_t width = 0;
    scaled_strokes(ink, width);
    return width >= 1 && width <= kMaxMapWidth ? width : 0;
}

int64_t resampled_length_of(const std::vector<InkPoint>& ink) {
    int32_t width = 0;
    return resampled_length(scaled_strokes(ink, width));
}

// The image the network is given, made the long way: the whole map, its image, then the cut.
cv::Mat whole_map_image(const std::vector<InkPoint>& ink) {
    std::vector<float> coords = driver_coordinates(ink);
    int32_t height = 0;
    int32_t width = 0;
    TrajectoryFeatureMap map =
        extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
    cv::Mat image = build_feature_image(std::move(map), height, width);
    if (image.cols > kMaxImageColumns) {
        image = image(cv::Range::all(), cv::Range(0, kCropColumns)).clone();
    }
    return image;
}

// The same image the way the driver makes it for a wide map: only the band and the maxima.
cv::Mat band_image(const std::vector<InkPoint>& ink) {
    std::vector<float> coords = driver_coordinates(ink);
    int32_t height = 0;
    int32_t width = 0;
    ChannelMaxima maxima{};
    TrajectoryFeatureMap band = extract_trajectory_features(
        coords, static_cast<int64_t>(coords.size()), height, width, kMaxImageColumns,
        kCropColumns, maxima);
    return build_feature_image(std::move(band), height, kCropColumns, maxima);
}

// A bundled sample with its x stretched by `factor`.
std::vector<InkPoint> stretched_sample(const std::string& file, double factor) {
    std::vector<InkPoint> ink = ink::to_records(
        ink::read_ink_file(std::string(INKTEX_SOURCE_DIR) + "/tests/data/crohme/" + file));
    for (InkPoint& p : ink) {
        if (p.x != kEnd && p.y != kEnd) {
            p.x = static_cast<float>(std::trunc(std::trunc(p.x) * factor));
        }
    }
    return ink;
}

// The sample stretched until its map is exactly `target` columns wide (empty if the width
// jumps over it): the smallest factor that reaches the target, by bisection.
std::vector<InkPoint> sample_of_width(const std::string& file, int32_t target) {
    const int32_t plain = width_of(stretched_sample(file, 1.0));
    const double estimate = (target - 9.0) / (plain - 9.0);
    double low = estimate * 0.5;
    double high = estimate * 2.0;
    for (int i = 0; i < 50; ++i) {
        const double middle = (low + high) / 2.0;
        (width_of(stretched_sample(file, middle)) < target ? low : high) = middle;
    }
    std::vector<InkPoint> ink = stretched_sample(file, high);
    return width_of(ink) == target ? ink : std::vector<InkPoint>{};
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.rows == b.rows && a.cols == b.cols && a.type() == b.type() && a.isContinuous() &&
           b.isContinuous() &&
           std::equal(a.datastart, a.dataend, b.datastart, b.dataend);
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override { library_state() = LibraryState{}; }

    void load(const std::string& network_path) {
        const std::string dictionary = inktex::testing::write_temp_file("x\t5\n+\t9\n");
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(inktex::init(dictionary.c_str(), network_path.c_str()), 1);
        ::testing::internal::GetCapturedStdout();
    }

    std::string recognize(const std::vector<InkPoint>& ink) {
        return inktex::m_inference(ink.data(), static_cast<int32_t>(ink.size()));
    }
};

TEST_F(Requests, WideMapImageIsTheWholeMapsImageCutToItsFirst1000Columns) {
    torch::jit::Module network = inktex::testing::recording_network("5, 9, 0");
    const std::string network_path = inktex::testing::temp_path(".pt");
    network.save(network_path);
    load(network_path);

    struct Case {
        const char* file;
        int32_t width;
    };
    const Case cases[] = {{"504_em_46.inkml", 2001},       {"512_em_281.inkml", 2001},
                          {"RIT_2014_233.inkml", 2600},    {"MfrDB0131.inkml", 3303},
                          {"formulaire008-equation067.inkml", 4000}, {"504_em_46.inkml", 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at width " + std::to_string(c.width));
        const std::vector<InkPoint> ink = sample_of_width(c.file, c.width);
        ASSERT_FALSE(ink.empty());
        const cv::Mat whole = whole_map_image(ink);
        ASSERT_EQ(whole.cols, kCropColumns);
        EXPECT_TRUE(same_bytes(band_image(ink), whole));

        // What the network is given through m_inference is that image over 255.
        ASSERT_EQ(recognize(ink), "x +");
        const at::Tensor seen = inktex::testing::seen_input(library_state().model);
        ASSERT_EQ(seen.sizes(), (std::vector<int64_t>{1, 7, 126, kCropColumns}));
        const at::Tensor expected = torch::from_blob(whole.data, {1, 126, kCropColumns, 7},
                                                     torch::kByte)
                                        .permute({0, 3, 1, 2})
                                        .toType(torch::kFloat)
                                        .div(255);
        EXPECT_TRUE(torch::equal(seen, expected));
    }
}

// A wobbly line of `points` records from x = 0 to x = `reach`, closed by its marker.
std::vector<InkPoint> line_to(float reach, int points = 40) {
    std::vector<InkPoint> ink;
    for (int i = 0; i < points; ++i) {
        ink.push_back(record(reach * static_cast<float>(i) / static_cast<float>(points - 1),
                             static_cast<float>((i * 53) % 97)));
    }
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// A zigzag of `turns` segments between x = 0 and x = `reach`; skip markers bring a short one
// up to 30 records.
std::vector<InkPoint> zigzag(int turns, float reach) {
    std::vector<InkPoint> ink;
    for (int i = 0; i <= turns; ++i) {
        ink.push_back(record(i % 2 == 0 ? 0.0f : reach, static_cast<float>((i * 37) % 100)));
    }
    while (ink.size() < 29) ink.push_back(record(0.0f, kEnd));
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// The reach of line_to that gives the widest map that still fits the 32-bit element count.
float widest_reach() {
    float low = 1000.0f;
    float high = 2.0e9f;
    for (int i = 0; i < 60; ++i) {
        const float middle = std::trunc((low + high) / 2.0f);
        (width_of(line_to(middle)) != 0 ? low : high) = middle;
    }
    return low;
}

TEST_F(Requests, ExtremeButValidInkIsAnsweredWithoutHoldingItsMap) {
    load(inktex::testing::write_fixed_index_network("5, 9, 0"));

    const float widest = widest_reach();
    ASSERT_GE(width_of(line_to(widest)), kMaxMapWidth - 2);
    std::vector<InkPoint> far_above = line_to(3000.0f);
    far_above[0].y = 2.0e9f;  // far outside the band, and without a predecessor to take from
    std::vector<InkPoint> markers;
    for (int i = 0; i < 40; ++i) {
        markers.push_back(i % 3 == 0 ? record(0.0f, kEnd) : record(kEnd, 0.0f));
    }

    struct Case {
        const char* name;
        std::vector<InkPoint> ink;
        const char* answer;
    };
    const Case cases[] = {
        {"widest map", line_to(widest), "x +"},
        {"map one step too wide", line_to(std::trunc(widest * 1.001f)), "Too Fast"},
        {"zigzag across a wide map within the resampling limit", zigzag(6, 1.0e6f), "x +"},
        {"zigzag beyond the resampling limit", zigzag(2000, 1.0e6f), "Too Fast"},
        {"first point far above the band", far_above, "Too Fast"},
        {"markers only", markers, "Too Fast"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recognize(c.ink), c.answer) << c.name;
    }
    // Valid widths: only the resampled length stops these two.
    for (const std::vector<InkPoint>* ink : {&cases[3].ink, &cases[4].ink}) {
        EXPECT_GT(width_of(*ink), 0);
        EXPECT_GT(resampled_length_of(*ink), kMaxResampledLength);
    }
    EXPECT_LT(resampled_length_of(cases[2].ink), kMaxResampledLength);
}

// Found by fuzzing: a stroke point with a coordinate of 65535 is no marker but is not
// straightened either, so beside a trajectory too degenerate to straighten (here a single
// point, whose coordinates become not numbers) it still gives a valid width. The points that
// are not numbers are clamped into row 0, column 0; the request is recognised.
TEST_F(Requests, Unstraightened65535PointBesideADegenerateOneIsRecognised) {
    load(inktex::testing::write_fixed_index_network("5, 9, 0"));
    std::vector<InkPoint> ink = {record(65535.0f, 100.0f), record(kEnd, 0.0f),
                                 record(500.0f, 40.0f), record(kEnd, 0.0f)};
    while (ink.size() < 30) ink.push_back(record(0.0f, kEnd));

    std::vector<float> coords = driver_coordinates(ink);
    int32_t height = 0;
    int32_t width = 0;
    const TrajectoryFeatureMap map =
        extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height, width);
    ASSERT_EQ(width, 9);
    EXPECT_EQ(map[feature_index(0, 0, 0, 9)], 1000);     // the point that is not a number
    EXPECT_EQ(map[feature_index(0, 125, 8, 9)], 1000);   // (65535, 100), at x = 9 in the last column
    EXPECT_EQ(recognize(ink), "x +");
}

}  // namespace
}  // namespace inktex
