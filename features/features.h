#pragma once
// Trajectory feature extraction: from the coordinate sequence to the seven-channel map of path
// signatures, 126 rows high and W columns wide, in integer form.
//
// Every operation is evaluated in the precision and order written in its source, one rounding
// at a time; the subsystem is compiled without floating-point contraction or reassociation so
// that the optimised and the unoptimised build give the same bits.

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

// A coordinate of this value marks a point that carries no ink: the stroke-end marker
// (65535, 0) and the skip marker (0, 65535). Preprocessing leaves every such point alone.
constexpr float kMarkerCoordinate = 65535.0f;

// The widest map whose element count 882 * W still fits a signed 32-bit integer; wider maps
// give the one-element result.
constexpr int32_t kMaxMapWidth = INT32_MAX / (kChannels * kMapHeight);

// Index of channel `channel`, row `row`, column `column` in a map of width `width`.
constexpr std::size_t feature_index(int32_t channel, int32_t row, int32_t column,
                                    int32_t width) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t plane = static_cast<std::size_t>(kMapHeight) * w;
    return static_cast<std::size_t>(channel) * plane + static_cast<std::size_t>(row) * w +
           static_cast<std::size_t>(column);
}

// Straightens the trajectory against its least-squares line and scales its writing band to the
// standard height, in place. Points with a coordinate of 65535 (the markers) are left alone.
// A first point outside the band keeps its own transformed values (it has no predecessor).
void normalize_trajectory(float* coords, int64_t n_points);

// A threshold that about `target` of the `count` values exceed, found by bisection from `start`.
// An infinite start never lets the bisection end; the threshold it holds after its first
// correction (not a number, or infinite) is returned.
float find_band_threshold(float start, float target, const float* values, int64_t count);

// Cuts the sequence at stroke-end markers (65535, 0), passing over skip markers (0, 65535);
// points after the last stroke-end marker are dropped. Two markers in a row, or a leading
// marker, give an empty stroke; the extraction entry drops those before scaling.
std::vector<Stroke> segment_strokes(const float* coords, int64_t n_points);

// Moves the strokes into map coordinates; returns the map width W, below 1 when no valid width
// exists (also when the strokes hold no point at all).
int32_t scale_strokes(std::vector<Stroke>& strokes);

// s <- s (x) q, truncated at depth 2.
void multiply_signatures(PathSignature& s, const PathSignature& q);
// Undivided signature of the polyline through points a..e (a <= e < size, else out_of_range).
PathSignature polyline_signature(const std::vector<Point>& points, std::size_t a, std::size_t e);
// Divided signature of the nine-point window around every point.
std::vector<PathSignature> local_signatures(const std::vector<Point>& points);

// N + 1 points at equal arc length, N = multiplier * round(length / spacing). Throws
// invalid_argument for an empty stroke or a spacing that is not positive, and length_error when
// the stroke's length gives no representable point count (not finite, or astronomically long).
std::vector<Point> resample_stroke(const Stroke& stroke, float spacing, int multiplier);
// Draws the strokes into a zeroed map of 882 * width values; empty strokes draw nothing.
void rasterize_strokes(const std::vector<Stroke>& strokes, FeatureFloatMap& map, int32_t width);

// One map value as it leaves the subsystem: 1000 times the value, in double precision,
// truncated toward zero. A value whose encoding has no 32-bit form throws range_error.
int32_t encode_feature_value(float value);

// The subsystem's entry. Rewrites `coords` (2 values a point, `count` values) in place. Returns
// 7 x 126 x W integers and sets height = 126 and width = W, or returns the one-element form {0}
// and leaves height and width alone when the trajectory gives no usable map (no stroke with a
// point, no valid width, or a width above kMaxMapWidth).
TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width);

}  // namespace inktex
