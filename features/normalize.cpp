// Preprocessing of the whole trajectory: baseline straightening, band scaling, outliers.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "features/features.h"

namespace inktex {

namespace {

// Share of the points that should lie above the band, and again below it.
constexpr double kOutsideFraction = 0.1;
// The threshold search accepts a count this many points off its target.
constexpr float kCountTolerance = 3.0f;
// The threshold search stops once its step has fallen to this value or below.
constexpr float kMinStep = 0.5f;
// The bisection starts at half the start value and halves its step each round.
constexpr float kHalving = 0.5f;
// Height that a band up to this tall is scaled to.
constexpr float kStandardBandHeight = 180.0f;
// A taller band keeps kExcessKept / kExcessRange of its excess over the standard height.
constexpr float kExcessRange = 220.0f;
constexpr float kExcessKept = 76.0f;
// Applied to both axes after the band scale.
constexpr float kAxisFactor = 0.5f;
// The band middle is the mean of its two thresholds.
constexpr double kMiddle = 0.5;
// A transformed y at this distance from the band middle or farther marks an outlier.
constexpr float kOutlierLimit = 90.0f;

bool is_kept(float x, float y) { return x != kMarkerCoordinate && y != kMarkerCoordinate; }

// Branch-free, so that the fuzz preset can leave this per-point loop uninstrumented.
int64_t count_above(const float* values, int64_t count, float threshold) {
    int64_t above = 0;
    for (int64_t k = 0; k < count; ++k) {
        above += values[k] > threshold ? 1 : 0;
    }
    return above;
}

}  // namespace

float find_band_threshold(float start, float target, const float* values, int64_t count) {
    float step = start * kHalving;
    float threshold = step;
    const float too_few = target - kCountTolerance;
    const float too_many = target + kCountTolerance;
    while (step > kMinStep) {
        const int64_t above = count_above(values, count, threshold);
        step = step * kHalving;
        const float above_count = static_cast<float>(above);
        if (above_count < too_few) {
            threshold = threshold - step;
        } else if (above_count > too_many) {
            threshold = threshold + step;
        } else {
            return threshold;
        }
        // An infinite step stays infinite: the first correction has made the threshold not a
        // number (or infinite), and no later round changes it.
        if (std::isinf(step)) {
            return threshold;
        }
    }
    return threshold;
}

void normalize_trajectory(float* coords, int64_t n_points) {
    std::vector<float> xs;
    std::vector<float> residuals;  // holds y until the residuals replace it
    const std::size_t capacity = n_points > 0 ? static_cast<std::size_t>(n_points) : 0;
    xs.reserve(capacity);
    residuals.reserve(capacity);
    for (int64_t k = 0; k < n_points; ++k) {
        const float x = coords[2 * k];
        const float y = coords[2 * k + 1];
        if (is_kept(x, y)) {
            xs.push_back(x);
            residuals.push_back(y);
        }
    }
    const std::size_t m = xs.size();
    if (m == 0) {
        return;
    }

    // Means, summed in single precision in point order.
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (std::size_t k = 0; k < m; ++k) {
        sum_x = sum_x + xs[k];
        sum_y = sum_y + residuals[k];
    }
    const float count = static_cast<float>(m);
    const float mean_x = sum_x / count;
    const float mean_y = sum_y / count;

    // Least-squares line: single-precision products, summed in double precision.
    double sum_dydx = 0.0;
    double sum_dxdx = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const float dx = xs[k] - mean_x;
        const float dy = residuals[k] - mean_y;
        const float dydx = dy * dx;
        const float dxdx = dx * dx;
        sum_dydx = sum_dydx + static_cast<double>(dydx);
        sum_dxdx = sum_dxdx + static_cast<double>(dxdx);
    }
    const float slope = static_cast<float>(sum_dydx / sum_dxdx);
    const float slope_at_mean = slope * mean_x;
    const float intercept = mean_y - slope_at_mean;

    // Residuals against the line, and their negations for the lower threshold.
    std::vector<float> negated;
    negated.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
        const float rise = slope * xs[k];
        const float line_y = rise + intercept;
        const float e = residuals[k] - line_y;
        residuals[k] = e;
        negated.push_back(-e);
    }

    // Thresholds with about a tenth of the points beyond each. The largest value is taken from
    // the first one on, so a first residual that is not a number carries into the thresholds.
    const float target = static_cast<float>(static_cast<double>(m) * kOutsideFraction);
    const float largest = *std::max_element(residuals.begin(), residuals.end());
    const float largest_negated = *std::max_element(negated.begin(), negated.end());
    const float upper = find_band_threshold(largest, target, residuals.data(),
                                            static_cast<int64_t>(m));
    const float lower_negated = find_band_threshold(largest_negated, target, negated.data(),
                                                    static_cast<int64_t>(m));
    const float lower = -lower_negated;
    negated = std::vector<float>();

    // Band scale; bands taller than the standard are compressed less than proportionally.
    const float band_height = upper - lower;
    float target_height = kStandardBandHeight;
    if (band_height > kStandardBandHeight) {
        const float excess = band_height - kStandardBandHeight;
        const float share = excess / kExcessRange;
        const float kept = share * kExcessKept;
        target_height = kept + kStandardBandHeight;
    }
    const float scale = target_height / band_height;

    const float min_x = *std::min_element(xs.begin(), xs.end());
    const float band_sum = upper + lower;
    const double middle = static_cast<double>(band_sum) * kMiddle;
    const double scale_wide = static_cast<double>(scale);
    const double axis_factor_wide = static_cast<double>(kAxisFactor);

    // Transform, then replace outliers by their predecessor's transformed values. The first
    // point has no predecessor and keeps its own.
    std::vector<Point> output;
    output.reserve(m);
    Point previous{0.0f, 0.0f};
    for (std::size_t k = 0; k < m; ++k) {
        const float shifted = xs[k] - min_x;
        const float scaled = shifted * scale;
        const float x_new = scaled * kAxisFactor;
        const double offset = static_cast<double>(residuals[k]) - middle;
        const double offset_scaled = offset * scale_wide;
        const double y_wide = offset_scaled * axis_factor_wide;
        const float y_new = static_cast<float>(y_wide);
        const Point transformed{x_new, y_new};
        const bool inside = -kOutlierLimit < y_new && y_new < kOutlierLimit;
        output.push_back(inside || k == 0 ? transformed : previous);
        previous = transformed;
    }

    // Write back into the kept points' places.
    std::size_t next = 0;
    for (int64_t k = 0; k < n_points; ++k) {
        if (is_kept(coords[2 * k], coords[2 * k + 1])) {
            coords[2 * k] = output[next].x;
            coords[2 * k + 1] = output[next].y;
            ++next;
        }
    }
}

}  // namespace inktex
