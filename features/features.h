#pragma once
// Trajectory feature extraction: from the coordinate sequence to the seven-channel map of path
// signatures, 126 rows high and W columns wide, in integer form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace inktex {

struct Point {
    float x;
    float y;
};

// One pen-down run, in writing order, stored contiguously (the rasteriser walks it by index).
using Stroke = std::vector<Point>;

// Depth-2 truncated path signature: 1, S^x, S^y, S^xx, S^xy, S^yx, S^yy.
using PathSignature = std::array<float, 7>;

// 7 x 126 x W values, element order channel, row, column.
using FeatureFloatMap = std::vector<float>;
using TrajectoryFeatureMap = std::vector<int32_t>;

constexpr int32_t kMapHeight = 126;
constexpr int32_t kChannels = 7;

// Straightens the trajectory against its least-squares line and scales its writing band to the
// standard height, in place. Points with a coordinate of 65535 (the markers) are left alone.
void normalize_trajectory(float* coords, int64_t n_points);

// A threshold that about `target` of the `count` values exceed, found by bisection from `start`.
float find_band_threshold(float start, float target, const float* values, int64_t count);

// Cuts the sequence at stroke-end markers (65535, 0), passing over skip markers (0, 65535);
// points after the last stroke-end marker are dropped.
std::vector<Stroke> segment_strokes(const float* coords, int64_t n_points);

// Moves the strokes into map coordinates; returns the map width W, below 1 when no valid width
// exists.
int32_t scale_strokes(std::vector<Stroke>& strokes);

void multiply_signatures(PathSignature& s, const PathSignature& q);
PathSignature polyline_signature(const std::vector<Point>& points, std::size_t a, std::size_t e);
std::vector<PathSignature> local_signatures(const std::vector<Point>& points);

std::vector<Point> resample_stroke(const Stroke& stroke, float spacing, int multiplier);
void rasterize_strokes(const std::vector<Stroke>& strokes, FeatureFloatMap& map, int32_t width);

// The subsystem's entry. Rewrites `coords` (2 values a point, `count` values) in place. Returns
// 7 x 126 x W integers and sets height = 126 and width = W, or returns the one-element form {0}
// and leaves height and width alone when the trajectory gives no usable map.
TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width);

}  // namespace inktex
