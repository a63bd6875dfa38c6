// The subsystem's entry: preprocessing, strokes, rasterisation and the integer encoding.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "features/features.h"

namespace inktex {

namespace {

// Map values leave the subsystem as integers in thousandths.
constexpr double kEncodingScale = 1000.0;
// Truncation toward zero has a 32-bit value exactly strictly between these two.
constexpr double kBelowInt32 = -2147483649.0;
constexpr double kAboveInt32 = 2147483648.0;

// The same bounds for the float before scaling: a float times 1000 is exact in double
// precision, and the floats next to +-2147483.648 are +-2147483.5 and +-2147483.75.
constexpr float kLowestEncodable = -2147483.5f;
constexpr float kHighestEncodable = 2147483.5f;

double thousandths(float value) { return static_cast<double>(value) * kEncodingScale; }

bool has_int32_truncation(double value) { return value > kBelowInt32 && value < kAboveInt32; }

// Signals that the trajectory gives no usable map.
TrajectoryFeatureMap one_element_form() { return TrajectoryFeatureMap(1, 0); }

}  // namespace

int32_t encode_feature_value(float value) {
    const double scaled = thousandths(value);
    if (!has_int32_truncation(scaled)) {
        throw std::range_error("encode_feature_value: value outside the 32-bit encoding");
    }
    return static_cast<int32_t>(scaled);
}

TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width) {
    if (count > static_cast<int64_t>(coords.size())) {
        throw std::invalid_argument("extract_trajectory_features: count exceeds the coordinates");
    }
    const int64_t halves = count / 2;
    const int64_t n_points = halves > 0 ? halves : 0;

    normalize_trajectory(coords.data(), n_points);
    std::vector<Stroke> strokes = segment_strokes(coords.data(), n_points);
    // Scaling and resampling both start from a stroke's first point.
    strokes.erase(std::remove_if(strokes.begin(), strokes.end(),
                                 [](const Stroke& stroke) { return stroke.empty(); }),
                  strokes.end());
    if (strokes.empty()) {
        return one_element_form();
    }
    const int32_t map_width = scale_strokes(strokes);
    if (map_width < 1 || map_width > kMaxMapWidth) {
        return one_element_form();
    }

    const std::size_t size = static_cast<std::size_t>(kChannels) * kMapHeight *
                             static_cast<std::size_t>(map_width);
    FeatureFloatMap map(size, 0.0f);
    rasterize_strokes(strokes, map, map_width);
    strokes = std::vector<Stroke>();

    // Signature values of resampled windows stay near 1, so the range check never fails in
    // practice; it runs as its own pass so that both loops stay branch-free.
    int64_t outside = 0;
    for (const float value : map) {
        const bool encodable = (value >= kLowestEncodable) & (value <= kHighestEncodable);
        outside += encodable ? 0 : 1;
    }
    if (outside != 0) {
        throw std::range_error("extract_trajectory_features: value outside the 32-bit encoding");
    }
    TrajectoryFeatureMap features(size);
    for (std::size_t i = 0; i < size; ++i) {
        features[i] = static_cast<int32_t>(thousandths(map[i]));
    }
    height = kMapHeight;
    width = map_width;
    return features;
}

}  // namespace inktex
