// The subsystem's entry: preprocessing, strokes, rasterisation and the integer encoding.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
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

namespace {

// The trajectory's strokes in map coordinates and the map's width; a width of 0 when the
// trajectory gives no usable map.
struct ScaledStrokes {
    std::vector<Stroke> strokes;
    std::vector<int32_t> ordinals;  // each stroke's place among all, empty ones counted
    int32_t width = 0;
};

ScaledStrokes scaled_strokes(std::vector<float>& coords, int64_t count) {
    if (count > static_cast<int64_t>(coords.size())) {
        throw std::invalid_argument("extract_trajectory_features: count exceeds the coordinates");
    }
    const int64_t halves = count / 2;
    const int64_t n_points = halves > 0 ? halves : 0;

    normalize_trajectory(coords.data(), n_points);
    std::vector<Stroke> strokes = segment_strokes(coords.data(), n_points);
    ScaledStrokes scaled;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        if (!strokes[i].empty()) scaled.ordinals.push_back(static_cast<int32_t>(i));
    }
    // Scaling and resampling both start from a stroke's first point.
    strokes.erase(std::remove_if(strokes.begin(), strokes.end(),
                                 [](const Stroke& stroke) { return stroke.empty(); }),
                  strokes.end());
    if (strokes.empty()) {
        scaled.ordinals.clear();
        return scaled;
    }
    const int32_t map_width = scale_strokes(strokes);
    if (map_width < 1 || map_width > kMaxMapWidth ||
        // Drawing time follows the resampled length, which a few points can make astronomical.
        resampled_length(strokes) > kMaxResampledLength) {
        scaled.ordinals.clear();
        return scaled;
    }
    scaled.strokes = std::move(strokes);
    scaled.width = map_width;
    return scaled;
}

// The integer form of a float map, value by value.
TrajectoryFeatureMap encode_map(const FeatureFloatMap& map) {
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
    const std::size_t size = map.size();
    TrajectoryFeatureMap features(size);
    for (std::size_t i = 0; i < size; ++i) {
        features[i] = static_cast<int32_t>(thousandths(map[i]));
    }
    return features;
}

TrajectoryFeatureMap whole_map(ScaledStrokes& scaled, int32_t& height, int32_t& width) {
    const std::size_t size = static_cast<std::size_t>(kChannels) * kMapHeight *
                             static_cast<std::size_t>(scaled.width);
    FeatureFloatMap map(size, 0.0f);
    rasterize_strokes(scaled.strokes, map, scaled.width);
    scaled.strokes = std::vector<Stroke>();
    TrajectoryFeatureMap features = encode_map(map);
    height = kMapHeight;
    width = scaled.width;
    return features;
}

}  // namespace

TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width) {
    ScaledStrokes scaled = scaled_strokes(coords, count);
    if (scaled.width < 1) {
        return one_element_form();
    }
    return whole_map(scaled, height, width);
}

TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width,
                                                 int32_t whole_limit, int32_t band_columns,
                                                 ChannelMaxima& maxima) {
    if (band_columns < 1 || band_columns > whole_limit) {
        throw std::invalid_argument("extract_trajectory_features: band wider than the limit");
    }
    ScaledStrokes scaled = scaled_strokes(coords, count);
    if (scaled.width < 1) {
        return one_element_form();
    }
    if (scaled.width <= whole_limit) {
        return whole_map(scaled, height, width);
    }
    FeatureFloatMap band(static_cast<std::size_t>(kChannels) * kMapHeight *
                             static_cast<std::size_t>(band_columns),
                         0.0f);
    ChannelMaxima band_maxima{};
    rasterize_band(scaled.strokes, scaled.width, band, band_columns, band_maxima);
    scaled.strokes = std::vector<Stroke>();
    TrajectoryFeatureMap features = encode_map(band);
    height = kMapHeight;
    width = scaled.width;
    maxima = band_maxima;
    return features;
}

std::vector<ColumnSpan> stroke_column_spans(std::vector<float>& coords, int64_t count,
                                            int32_t& width) {
    const ScaledStrokes scaled = scaled_strokes(coords, count);
    std::vector<ColumnSpan> spans;
    if (scaled.width < 1) {
        return spans;
    }
    // The drawing's own clamping, so that a span names the columns the stroke's cells are in.
    const int32_t last_column = scaled.width - 1;
    const auto column_of = [last_column](float x) {
        if (!(x >= 0.0f)) return 0;  // also not-a-number, as the drawing treats it
        if (x >= static_cast<float>(last_column)) return last_column;
        return static_cast<int32_t>(x);
    };
    spans.reserve(scaled.strokes.size());
    for (const Stroke& stroke : scaled.strokes) {
        float lo = stroke.front().x;
        float hi = lo;
        for (const Point& p : stroke) {
            lo = p.x < lo ? p.x : lo;
            hi = p.x > hi ? p.x : hi;
        }
        spans.push_back({column_of(lo), column_of(hi)});
    }
    width = scaled.width;
    return spans;
}

std::vector<PlacedStroke> placed_strokes(std::vector<float>& coords, int64_t count,
                                         int32_t& width) {
    ScaledStrokes scaled = scaled_strokes(coords, count);
    std::vector<PlacedStroke> placed;
    if (scaled.width < 1) {
        return placed;
    }
    placed.reserve(scaled.strokes.size());
    for (std::size_t i = 0; i < scaled.strokes.size(); ++i) {
        placed.push_back({scaled.ordinals[i], std::move(scaled.strokes[i])});
    }
    width = scaled.width;
    return placed;
}

}  // namespace inktex
