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

// The most resampling one request may do: the sum over its strokes of their lengths in map
// units, each rounded half up (the coarse resampling's step counts). Drawing costs time in
// proportion to it, whatever the map's width (up to about 0.1 microseconds a unit when every
// unit reaches new cells), so a trajectory beyond it gives the one-element result. The longest
// CROHME expressions stay below a two-thousandth of it.
constexpr int64_t kMaxResampledLength = int64_t{1} << 25;

// Each channel's largest encoded value over a whole map, untouched cells counting as 0.
using ChannelMaxima = std::array<int32_t, kChannels>;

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
// Divided signature of the polyline through `count` consecutive points (at least one): what
// local_signatures gives for a window of exactly these points.
PathSignature window_signature(const Point* points, std::size_t count);

// N + 1 points at equal arc length, N = multiplier * round(length / spacing). Throws
// invalid_argument for an empty stroke or a spacing that is not positive, and length_error when
// the stroke's length gives no representable point count (not finite, or astronomically long).
std::vector<Point> resample_stroke(const Stroke& stroke, float spacing, int multiplier);
// The strokes' total resampled length as kMaxResampledLength counts it; INT64_MAX when a
// stroke's length is not finite or the sum passes 2^53.
int64_t resampled_length(const std::vector<Stroke>& strokes);
// Draws the strokes into a zeroed map of 882 * width values; empty strokes draw nothing.
// Strokes beyond kMaxResampledLength throw length_error before anything is drawn.
void rasterize_strokes(const std::vector<Stroke>& strokes, FeatureFloatMap& map, int32_t width);
// Draws the strokes of a map `width` columns wide without holding it: `band` (7 x 126 x
// band_columns values, zeroed, band_columns at most width) receives the map's first
// band_columns columns exactly as rasterize_strokes would draw them, and `maxima` the
// channel maxima of the whole map as extract_trajectory_features would encode it. A value
// drawn anywhere whose encoding has no 32-bit form throws range_error; the length limit is
// that of rasterize_strokes.
void rasterize_band(const std::vector<Stroke>& strokes, int32_t width, FeatureFloatMap& band,
                    int32_t band_columns, ChannelMaxima& maxima);

// One map value as it leaves the subsystem: 1000 times the value, in double precision,
// truncated toward zero. A value whose encoding has no 32-bit form throws range_error.
int32_t encode_feature_value(float value);

// The subsystem's entry. Rewrites `coords` (2 values a point, `count` values) in place. Returns
// 7 x 126 x W integers and sets height = 126 and width = W, or returns the one-element form {0}
// and leaves height and width alone when the trajectory gives no usable map (no stroke with a
// point, no valid width, a width above kMaxMapWidth, or strokes beyond kMaxResampledLength).
TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width);

// The same entry for a caller that uses only the first `band_columns` columns of a map wider
// than `whole_limit` columns, and each channel's maximum over the whole map. A map of at most
// whole_limit columns comes back whole, exactly as above, and `maxima` is not written. A wider
// one is never held: the result is its first band_columns columns (7 x 126 x band_columns
// values, same order and encoding), `width` still receives the whole width W and `maxima` the
// channel maxima of the whole map. Needs 1 <= band_columns <= whole_limit.
TrajectoryFeatureMap extract_trajectory_features(std::vector<float>& coords, int64_t count,
                                                 int32_t& height, int32_t& width,
                                                 int32_t whole_limit, int32_t band_columns,
                                                 ChannelMaxima& maxima);

// The first and last map column each stroke's points fall in, for training targets that say
// where a symbol lies in the map. One span a non-empty stroke, in order; empty when the
// trajectory gives no usable map (the one-element result above). Rewrites `coords` like the
// entry and sets `width` to the map's width W.
struct ColumnSpan {
    int32_t first;
    int32_t last;
};
std::vector<ColumnSpan> stroke_column_spans(std::vector<float>& coords, int64_t count,
                                            int32_t& width);

// Each non-empty stroke in map coordinates (x a column, y a row) with its place among the
// request's strokes, empty ones counted, so that a host can be told which of its strokes a
// cell of the map came from. Empty when the trajectory gives no usable map; otherwise sets
// `width` to W. Rewrites `coords` like the entry.
struct PlacedStroke {
    int32_t ordinal;
    Stroke points;
};
std::vector<PlacedStroke> placed_strokes(std::vector<float>& coords, int64_t count,
                                         int32_t& width);

}  // namespace inktex
