// Equal-arc-length resampling of the strokes and their drawing into the seven-channel map.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "features/features.h"

namespace inktex {

namespace {

// Both resamplings step by about one map unit of arc length.
constexpr float kResampleSpacing = 1.0f;
// Coarse points carry the signatures; dense points, twice as many, decide the touched cells.
constexpr int kCoarseMultiplier = 1;
constexpr int kDenseMultiplier = 2;
// Rounds the number of steps to the nearest whole number, halves up.
constexpr double kRoundHalfUp = 0.5;
// Beyond this many steps no resampling fits in memory; it also keeps the count exact.
constexpr double kMaxSteps = 9007199254740992.0;  // 2^53
// y = 0, the band middle, falls into this row.
constexpr double kRowOffset = 63.0;
// Truncation toward zero has a 32-bit value exactly strictly between these two.
constexpr double kBelowInt32 = -2147483649.0;
constexpr double kAboveInt32 = 2147483648.0;

// Truncates and clamps to 0 ... last. A value whose truncation has no 32-bit value (not a
// number, or beyond the range) counts as below the range.
int32_t clamp_cell(double value, int32_t last) {
    if (!(value > kBelowInt32 && value < kAboveInt32)) {
        return 0;
    }
    const int32_t cell = static_cast<int32_t>(value);
    if (cell < 0) {
        return 0;
    }
    if (cell > last) {
        return last;
    }
    return cell;
}

}  // namespace

std::vector<Point> resample_stroke(const Stroke& stroke, float spacing, int multiplier) {
    if (stroke.empty()) {
        throw std::invalid_argument("resample_stroke: the stroke has no point");
    }
    if (!(spacing > 0.0f) || multiplier < 0) {
        throw std::invalid_argument("resample_stroke: spacing or multiplier out of range");
    }
    const std::size_t n = stroke.size();

    // Cumulative arc length: segment lengths in double precision, stored in single.
    std::vector<float> length(n);
    length[0] = 0.0f;
    for (std::size_t i = 1; i < n; ++i) {
        const float dx = stroke[i].x - stroke[i - 1].x;
        const float dy = stroke[i].y - stroke[i - 1].y;
        const double dx_wide = static_cast<double>(dx);
        const double dy_wide = static_cast<double>(dy);
        const double dy_squared = dy_wide * dy_wide;
        const double dx_squared = dx_wide * dx_wide;
        const double sum = dy_squared + dx_squared;
        const double segment = std::sqrt(sum);
        const double reached = static_cast<double>(length[i - 1]) + segment;
        length[i] = static_cast<float>(reached);
    }
    const float total = length[n - 1];

    const float units = total / spacing;
    const double rounded = static_cast<double>(units) + kRoundHalfUp;
    if (!(rounded < kMaxSteps)) {  // also not-a-number and infinite lengths
        throw std::length_error("resample_stroke: the stroke's length gives no point count");
    }
    const int64_t base_steps = static_cast<int64_t>(rounded);
    if (multiplier > 0 && base_steps > static_cast<int64_t>(kMaxSteps) / multiplier) {
        throw std::length_error("resample_stroke: too many points");
    }
    const int64_t steps = base_steps * multiplier;

    std::vector<Point> out;
    out.reserve(static_cast<std::size_t>(steps) + 1);
    out.push_back(stroke[0]);
    const float steps_single = static_cast<float>(steps);
    // The segment index only moves forward: the targets grow with j.
    std::size_t i = 0;
    for (int64_t j = 1; j <= steps; ++j) {
        const float j_single = static_cast<float>(j);
        const float reach = j_single * total;
        // reach never exceeds steps * total, so i + 1 stays a point of the stroke; the bound
        // only keeps the index safe.
        while (i + 2 < n && reach > steps_single * length[i + 1]) {
            ++i;
        }
        const float target = reach / steps_single;
        const float remaining = length[i + 1] - target;
        const float segment = length[i + 1] - length[i];
        const float r = remaining / segment;
        const float keep = 1.0f - r;
        const Point& from = stroke[i];
        const Point& to = stroke[i + 1];
        const float x_to = keep * to.x;
        const float x_from = r * from.x;
        const float y_to = keep * to.y;
        const float y_from = r * from.y;
        out.push_back(Point{x_to + x_from, y_to + y_from});
    }
    return out;
}

void rasterize_strokes(const std::vector<Stroke>& strokes, FeatureFloatMap& map, int32_t width) {
    if (width < 1 || width > kMaxMapWidth) {
        throw std::invalid_argument("rasterize_strokes: width out of range");
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t plane = static_cast<std::size_t>(kMapHeight) * w;
    if (map.size() != static_cast<std::size_t>(kChannels) * plane) {
        throw std::invalid_argument("rasterize_strokes: map size does not match the width");
    }
    // One flag per cell, shared by all strokes: the first dense point to reach a cell wins.
    std::vector<uint8_t> taken(plane, 0);
    const int32_t last_column = width - 1;
    const int32_t last_row = kMapHeight - 1;
    for (const Stroke& stroke : strokes) {
        if (stroke.empty()) {
            continue;
        }
        const std::vector<Point> coarse = resample_stroke(stroke, kResampleSpacing,
                                                          kCoarseMultiplier);
        const std::vector<Point> dense = resample_stroke(stroke, kResampleSpacing,
                                                         kDenseMultiplier);
        const std::vector<PathSignature> signatures = local_signatures(coarse);
        for (std::size_t j = 0; j < dense.size(); ++j) {
            const int32_t column = clamp_cell(static_cast<double>(dense[j].x), last_column);
            const double row_position = static_cast<double>(dense[j].y) + kRowOffset;
            const int32_t row = clamp_cell(row_position, last_row);
            const std::size_t cell = static_cast<std::size_t>(row) * w +
                                     static_cast<std::size_t>(column);
            if (taken[cell] != 0) {
                continue;
            }
            taken[cell] = 1;
            // Dense point j lies at or just after coarse point j / 2.
            const PathSignature& signature = signatures[j / 2];
            for (std::size_t k = 0; k < signature.size(); ++k) {
                map[k * plane + cell] = signature[k];
            }
        }
    }
}

}  // namespace inktex
