// Stroke segmentation at the marker points and the move into map coordinates.

#include <cstddef>
#include <vector>

#include "features/features.h"

namespace inktex {

namespace {

// Both axes are scaled by the same factor into map units.
constexpr float kMapScale = 0.69475f;
// Columns left of the leftmost ink.
constexpr float kLeftMargin = 9.0f;
// Widths at or beyond 2^31 have no 32-bit value.
constexpr float kWidthLimit = 2147483648.0f;
// Returned when no valid width exists.
constexpr int32_t kInvalidWidth = 0;

bool is_stroke_end(float x, float y) { return x == kMarkerCoordinate && y == 0.0f; }
bool is_skip(float x, float y) { return x == 0.0f && y == kMarkerCoordinate; }

// One scaled coordinate: subtract, multiply, add, each rounded to single precision.
float to_map_x(float x, float min_x) {
    const float shifted = x - min_x;
    const float scaled = shifted * kMapScale;
    return scaled + kLeftMargin;
}

}  // namespace

std::vector<Stroke> segment_strokes(const float* coords, int64_t n_points) {
    std::vector<Stroke> strokes;
    Stroke current;
    for (int64_t k = 0; k < n_points; ++k) {
        const float x = coords[2 * k];
        const float y = coords[2 * k + 1];
        if (is_stroke_end(x, y)) {
            strokes.push_back(current);  // the copy is sized exactly; `current` keeps its capacity
            current.clear();
        } else if (!is_skip(x, y)) {
            current.push_back(Point{x, y});
        }
    }
    return strokes;  // a stroke not closed by a marker is dropped
}

int32_t scale_strokes(std::vector<Stroke>& strokes) {
    // The extent starts at the first point; empty strokes contribute nothing.
    const Point* first = nullptr;
    for (const Stroke& stroke : strokes) {
        if (!stroke.empty()) {
            first = &stroke.front();
            break;
        }
    }
    if (first == nullptr) {
        return kInvalidWidth;
    }
    float min_x = first->x;
    float max_x = first->x;
    for (const Stroke& stroke : strokes) {
        for (const Point& p : stroke) {
            if (p.x < min_x) {
                min_x = p.x;
            }
            if (p.x > max_x) {
                max_x = p.x;
            }
        }
    }
    for (Stroke& stroke : strokes) {
        for (Point& p : stroke) {
            p.x = to_map_x(p.x, min_x);
            p.y = p.y * kMapScale;
        }
    }
    // The rightmost point's new x, computed the same way.
    const float right = to_map_x(max_x, min_x);
    if (!(right >= 0.0f && right < kWidthLimit)) {  // also rejects not-a-number
        return kInvalidWidth;
    }
    return static_cast<int32_t>(right);
}

}  // namespace inktex
