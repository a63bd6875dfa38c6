// Equal-arc-length resampling of the strokes and their drawing into the seven-channel map.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
constexpr int64_t kMaxStepCount = int64_t{1} << 53;
// y = 0, the band middle, falls into this row.
constexpr double kRowOffset = 63.0;
// Truncation toward zero has a 32-bit value exactly strictly between these two.
constexpr double kBelowInt32 = -2147483649.0;
constexpr double kAboveInt32 = 2147483648.0;
// A signature window reaches this many coarse points to each side of its own.
constexpr int64_t kWindowReach = 4;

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

// Cumulative arc length of the stroke (at least one point) into `length`, one value a point:
// segment lengths in double precision, stored in single.
void cumulative_length(const Stroke& stroke, std::vector<float>& length) {
    const std::size_t n = stroke.size();
    length.resize(n);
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
}

// multiplier x (total / spacing, rounded half up); -1 when that count has no exact value (a
// length that is not finite, or a count of 2^53 or more).
int64_t step_count(float total, float spacing, int multiplier) {
    const float units = total / spacing;
    const double rounded = static_cast<double>(units) + kRoundHalfUp;
    if (!(rounded < kMaxSteps)) {  // also not-a-number and infinite lengths
        return -1;
    }
    const int64_t base_steps = static_cast<int64_t>(rounded);
    if (multiplier > 0 && base_steps > kMaxStepCount / multiplier) {
        return -1;
    }
    return base_steps * multiplier;
}

// The points of a stroke's resampling into `steps` pieces of equal arc length, made one at a
// time in increasing order without holding the others. resample_stroke and the drawing both
// use it, so the points they see have the same bits.
class ResampleWalk {
public:
    ResampleWalk(const Stroke& stroke, const std::vector<float>& length, int64_t steps)
        : stroke_(stroke),
          length_(length),
          total_(length.back()),
          steps_single_(static_cast<float>(steps)) {}

    // Point j, for j = 1, 2, ..., steps in this order; point 0 is the stroke's first point.
    Point next(int64_t j) {
        const std::size_t n = stroke_.size();
        const float j_single = static_cast<float>(j);
        const float reach = j_single * total_;
        // reach never exceeds steps * total, so i + 1 stays a point of the stroke; the bound
        // only keeps the index safe.
        while (i_ + 2 < n && reach > steps_single_ * length_[i_ + 1]) {
            ++i_;
        }
        const float target = reach / steps_single_;
        const float remaining = length_[i_ + 1] - target;
        const float segment = length_[i_ + 1] - length_[i_];
        const float r = remaining / segment;
        const float keep = 1.0f - r;
        const Point& from = stroke_[i_];
        const Point& to = stroke_[i_ + 1];
        const float x_to = keep * to.x;
        const float x_from = r * from.x;
        const float y_to = keep * to.y;
        const float y_from = r * from.y;
        return Point{x_to + x_from, y_to + y_from};
    }

private:
    const Stroke& stroke_;
    const std::vector<float>& length_;
    const float total_;
    const float steps_single_;
    // The segment index only moves forward: the targets grow with j.
    std::size_t i_ = 0;
};

// The coarse points of one stroke, made in order as the drawing moves along it, and the
// divided signature of each point's window (four points to each side, cut at the stroke's
// ends), the value local_signatures gives for it. Only the points of the latest window and
// those made ahead of it are held.
class CoarseWindows {
public:
    CoarseWindows(const Stroke& stroke, const std::vector<float>& length, int64_t steps)
        : walk_(stroke, length, steps), first_(stroke.front()), steps_(steps) {}

    // Signature of coarse point p; p never decreases from one call to the next.
    const PathSignature& signature(int64_t p) {
        if (p == cached_) {
            return signature_;
        }
        const int64_t a = p > kWindowReach ? p - kWindowReach : 0;
        const int64_t e = std::min(p + kWindowReach, steps_);
        while (made_ <= e) {
            const Point made = made_ == 0 ? first_ : walk_.next(made_);
            ring_[static_cast<std::size_t>(made_ % kRing)] = made;
            ++made_;
        }
        std::array<Point, 2 * kWindowReach + 1> window{};
        for (int64_t k = a; k <= e; ++k) {
            window[static_cast<std::size_t>(k - a)] = ring_[static_cast<std::size_t>(k % kRing)];
        }
        signature_ = window_signature(window.data(), static_cast<std::size_t>(e - a + 1));
        cached_ = p;
        return signature_;
    }

private:
    // Holds a window's nine points; the newest point made is always its last.
    static constexpr int64_t kRing = 16;
    ResampleWalk walk_;
    const Point first_;
    const int64_t steps_;
    std::array<Point, kRing> ring_{};
    int64_t made_ = 0;
    int64_t cached_ = -1;
    PathSignature signature_{};
};

// One bit per map cell, shared by all strokes of a drawing: 126 bits a column, stored row by
// row so that a stroke running along a wide map touches few words.
class Occupancy {
public:
    explicit Occupancy(int32_t width)
        : width_(static_cast<std::size_t>(width)),
          bits_((static_cast<std::size_t>(width) * kMapHeight + 63) / 64, 0) {}

    // Marks the cell taken; false when it was taken already.
    bool take(int32_t row, int32_t column) {
        const std::size_t bit = static_cast<std::size_t>(row) * width_ +
                                static_cast<std::size_t>(column);
        uint64_t& word = bits_[bit / 64];
        const uint64_t mask = uint64_t{1} << (bit % 64);
        if ((word & mask) != 0) {
            return false;
        }
        word |= mask;
        return true;
    }

private:
    const std::size_t width_;
    std::vector<uint64_t> bits_;
};

// Draws the strokes in list order into a map `width` columns wide: every dense point that
// reaches a free cell takes it and hands the cell and its coarse point's signature to
// `first_write`. Nothing of a stroke but its length table and one signature window is held,
// so memory does not grow with the resampled length; time does, hence the limit.
template <typename FirstWrite>
void draw_strokes(const std::vector<Stroke>& strokes, int32_t width, FirstWrite&& first_write) {
    if (resampled_length(strokes) > kMaxResampledLength) {
        throw std::length_error("rasterize: the strokes are too long to resample");
    }
    Occupancy taken(width);
    const int32_t last_column = width - 1;
    const int32_t last_row = kMapHeight - 1;
    std::vector<float> length;
    for (const Stroke& stroke : strokes) {
        if (stroke.empty()) {
            continue;
        }
        cumulative_length(stroke, length);
        const float total = length.back();
        const int64_t coarse_steps = step_count(total, kResampleSpacing, kCoarseMultiplier);
        const int64_t dense_steps = step_count(total, kResampleSpacing, kDenseMultiplier);
        CoarseWindows coarse(stroke, length, coarse_steps);
        ResampleWalk dense(stroke, length, dense_steps);
        for (int64_t j = 0; j <= dense_steps; ++j) {
            const Point point = j == 0 ? stroke.front() : dense.next(j);
            const int32_t column = clamp_cell(static_cast<double>(point.x), last_column);
            const double row_position = static_cast<double>(point.y) + kRowOffset;
            const int32_t row = clamp_cell(row_position, last_row);
            if (!taken.take(row, column)) {
                continue;
            }
            // Dense point j lies at or just after coarse point j / 2.
            first_write(row, column, coarse.signature(j / 2));
        }
    }
}

}  // namespace

std::vector<Point> resample_stroke(const Stroke& stroke, float spacing, int multiplier) {
    if (stroke.empty()) {
        throw std::invalid_argument("resample_stroke: the stroke has no point");
    }
    if (!(spacing > 0.0f) || multiplier < 0) {
        throw std::invalid_argument("resample_stroke: spacing or multiplier out of range");
    }
    std::vector<float> length;
    cumulative_length(stroke, length);
    const int64_t steps = step_count(length.back(), spacing, multiplier);
    if (steps < 0) {
        throw std::length_error("resample_stroke: the stroke's length gives no point count");
    }
    std::vector<Point> out;
    out.reserve(static_cast<std::size_t>(steps) + 1);
    out.push_back(stroke[0]);
    ResampleWalk walk(stroke, length, steps);
    for (int64_t j = 1; j <= steps; ++j) {
        out.push_back(walk.next(j));
    }
    return out;
}

int64_t resampled_length(const std::vector<Stroke>& strokes) {
    std::vector<float> length;
    int64_t sum = 0;
    for (const Stroke& stroke : strokes) {
        if (stroke.empty()) {
            continue;
        }
        cumulative_length(stroke, length);
        const int64_t steps = step_count(length.back(), kResampleSpacing, kCoarseMultiplier);
        if (steps < 0) {
            return std::numeric_limits<int64_t>::max();
        }
        sum += steps;  // both below 2^53: no overflow
        if (sum >= kMaxStepCount) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    return sum;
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
    draw_strokes(strokes, width, [&](int32_t row, int32_t column, const PathSignature& s) {
        const std::size_t cell = static_cast<std::size_t>(row) * w +
                                 static_cast<std::size_t>(column);
        for (std::size_t k = 0; k < s.size(); ++k) {
            map[k * plane + cell] = s[k];
        }
    });
}

void rasterize_band(const std::vector<Stroke>& strokes, int32_t width, FeatureFloatMap& band,
                    int32_t band_columns, ChannelMaxima& maxima) {
    if (width < 1 || width > kMaxMapWidth || band_columns < 1 || band_columns > width) {
        throw std::invalid_argument("rasterize_band: width or band out of range");
    }
    const std::size_t w = static_cast<std::size_t>(band_columns);
    const std::size_t plane = static_cast<std::size_t>(kMapHeight) * w;
    if (band.size() != static_cast<std::size_t>(kChannels) * plane) {
        throw std::invalid_argument("rasterize_band: band size does not match its columns");
    }
    ChannelMaxima largest;
    largest.fill(std::numeric_limits<int32_t>::min());
    int64_t written = 0;
    draw_strokes(strokes, width, [&](int32_t row, int32_t column, const PathSignature& s) {
        // Every cell counts toward the maxima in the form it would leave the subsystem in;
        // a value without that form stops the drawing as the encoding of the whole map would.
        for (std::size_t k = 0; k < s.size(); ++k) {
            largest[k] = std::max(largest[k], encode_feature_value(s[k]));
        }
        ++written;
        if (column < band_columns) {
            const std::size_t cell = static_cast<std::size_t>(row) * w +
                                     static_cast<std::size_t>(column);
            for (std::size_t k = 0; k < s.size(); ++k) {
                band[k * plane + cell] = s[k];
            }
        }
    });
    // Cells that no point reached hold 0 in every channel.
    if (written < static_cast<int64_t>(kMapHeight) * width) {
        for (int32_t& m : largest) {
            m = std::max(m, 0);
        }
    }
    maxima = largest;
}

}  // namespace inktex
