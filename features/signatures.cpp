// Depth-2 path signatures of short windows of a resampled stroke, built with Chen's identity.

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "features/features.h"

namespace inktex {

namespace {

// A window reaches this many points to each side of its centre.
constexpr std::size_t kWindowReach = 4;
// A straight segment's second level is delta (x) delta / 2.
constexpr float kSegmentHalf = 0.5f;
// Divisors that bring each term to a comparable range; level 0 stays 1.
constexpr PathSignature kDivisors = {1.0f,      25.4889f, 25.4889f, 324.842f,
                                     200.281f, 197.99f,  324.842f};

PathSignature segment_signature(const Point& from, const Point& to) {
    const float dx = to.x - from.x;
    const float dy = to.y - from.y;
    const float half_dx = dx * kSegmentHalf;
    const float half_dy = dy * kSegmentHalf;
    const float xx = half_dx * dx;
    const float xy = half_dx * dy;
    const float yx = half_dy * dx;
    const float yy = half_dy * dy;
    return PathSignature{1.0f, dx, dy, xx, xy, yx, yy};
}

// s <- s (x) q. Kept beside its callers here so that the folds below inline it: signatures are
// the bulk of drawing a long stroke.
inline void multiply_into(PathSignature& s, const PathSignature& q) {
    // Top level first, so that every level reads the old values of the levels below it.
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t at = 3 + 2 * i + j;
            const float product = q[1 + j] * s[1 + i];
            s[at] = product + s[at];
        }
    }
    for (std::size_t l = 0; l < 4; ++l) {
        const float product = q[3 + l] * s[0];
        s[3 + l] = product + s[3 + l];
    }
    for (std::size_t l = 0; l < 2; ++l) {
        const float product = q[1 + l] * s[0];
        s[1 + l] = product + s[1 + l];
    }
}

// Signature of a polyline from the signatures of its `count` consecutive segments.
PathSignature fold_segments(const PathSignature* segments, std::size_t count) {
    PathSignature s{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (count > 0) {
        s = segments[0];
        for (std::size_t k = 1; k < count; ++k) {
            multiply_into(s, segments[k]);
        }
    }
    return s;
}

// Signatures of the segments from point k to point k + 1, for k = a, ..., e - 1.
std::vector<PathSignature> segment_signatures(const std::vector<Point>& points, std::size_t a,
                                              std::size_t e) {
    std::vector<PathSignature> segments;
    segments.reserve(e - a);
    for (std::size_t k = a; k < e; ++k) {
        segments.push_back(segment_signature(points[k], points[k + 1]));
    }
    return segments;
}

}  // namespace

void multiply_signatures(PathSignature& s, const PathSignature& q) { multiply_into(s, q); }

PathSignature polyline_signature(const std::vector<Point>& points, std::size_t a, std::size_t e) {
    if (a > e || e >= points.size()) {
        throw std::out_of_range("polyline_signature: window outside the points");
    }
    const std::vector<PathSignature> segments = segment_signatures(points, a, e);
    return fold_segments(segments.data(), segments.size());
}

PathSignature window_signature(const Point* points, std::size_t count) {
    if (count == 0) {
        throw std::invalid_argument("window_signature: the window has no point");
    }
    // At most eight segments: the window of local_signatures.
    std::array<PathSignature, 2 * kWindowReach> segments;  // only the first n_segments are read
    const std::size_t n_segments = count - 1;
    if (n_segments > segments.size()) {
        throw std::invalid_argument("window_signature: window wider than nine points");
    }
    for (std::size_t k = 0; k < n_segments; ++k) {
        segments[k] = segment_signature(points[k], points[k + 1]);
    }
    PathSignature s = fold_segments(segments.data(), n_segments);
    for (std::size_t k = 1; k < s.size(); ++k) {
        s[k] = s[k] / kDivisors[k];
    }
    return s;
}

std::vector<PathSignature> local_signatures(const std::vector<Point>& points) {
    const std::size_t n = points.size();
    std::vector<PathSignature> result;
    result.reserve(n);
    if (n == 0) {
        return result;
    }
    // Every window is a run of the same segments; each segment's signature is formed once.
    const std::vector<PathSignature> segments = segment_signatures(points, 0, n - 1);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t a = p > kWindowReach ? p - kWindowReach : 0;
        const std::size_t e = std::min(p + kWindowReach, n - 1);
        PathSignature s = fold_segments(segments.data() + a, e - a);
        for (std::size_t k = 1; k < s.size(); ++k) {
            s[k] = s[k] / kDivisors[k];
        }
        result.push_back(s);
    }
    return result;
}

}  // namespace inktex
