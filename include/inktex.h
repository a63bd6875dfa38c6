/*
 * inktex: recognise one handwritten mathematical expression from its pen trajectory.
 *
 * Basic usage:
 *
 *     if (!init("dictionary.txt", "model.pt")) return 1;   // prints "load model ok"
 *     InkPoint pts[N];          // the pen positions in writing order, y growing downwards,
 *                               // each stroke followed by the stroke-end marker (65535, 0)
 *     inktex_fit_units(pts, N); // ink in any unit into the units the network knows: without
 *                               // it, ink in centimetres or digitiser units is misread
 *     const char *tex = m_inference(pts, N);
 *     // tex is LaTeX, or "Too Little", "Too Fast" or "data error"
 *     printf("%s\n", tex);      // copy it before the next m_inference call
 *     release();
 *
 * inktex_recognizer.h offers recognisers of their own beside these three functions: several in
 * one process, with the alternatives' texts and probabilities and error texts for a failed open.
 *
 * The library keeps one global state: call the three functions from one thread at a time. It
 * takes no lock; a call of init or m_inference that overlaps another one is refused at once
 * (init returns 0, m_inference "data error") rather than waiting or sharing the state. A
 * recognised text is overwritten by the next call from any thread that reaches the network.
 *
 * Threads: the library leaves LibTorch's threading as the host set it. LibTorch's default, a
 * thread per physical core that spins while it waits, collapses when other programs keep the
 * cores busy. Measured per expression (p50 / p95) on 15 cores with two other busy processes,
 * and then beside one more busy process per core: 1 thread 128 / 345 ms and 142 / 418 ms;
 * 4 threads 89 / 224 ms and not one expression in 20 s; all 15 threads not one expression in
 * 20 s even with only the two. Unless the host owns the machine, set one
 * thread before the first init: at::set_num_threads(1) in C++, or OMP_NUM_THREADS=1 in the
 * environment the process starts with. The inktex tool and server use 1 unless told otherwise.
 */
#ifndef INKTEX_H
#define INKTEX_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#define INKTEX_API __declspec(dllexport)
#else
#define INKTEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One input record: 16 bytes, x and y in the host's drawing units, y growing downwards as on a
 * screen; the last 8 bytes are not read. Coordinates are truncated toward zero to integers on entry. The unit decides the
 * answer: the network knows ink whose typical symbol (the median over the strokes of the larger
 * side of a stroke's bounding box) is 64 units, so that a line of symbols is about 100 units
 * high. In much smaller units truncation erases the shape; in much larger ones the library's
 * band normalisation (a writing band taller than 180 units is compressed only partly) leaves
 * tall ink on the border rows of the feature map, most of it for an expression 7500 units
 * tall. inktex_fit_units below brings ink in any unit there. */
typedef struct InkPoint {
    float x;
    float y;
    uint8_t reserved[8];
} InkPoint;

#ifdef __cplusplus
static_assert(sizeof(InkPoint) == 16, "InkPoint is a 16-byte record");
#else
_Static_assert(sizeof(InkPoint) == 16, "InkPoint is a 16-byte record");
#endif

/* Ends the current stroke. */
#define INKTEX_STROKE_END_X 65535.0f
#define INKTEX_STROKE_END_Y 0.0f
/* Passed over; the current stroke goes on past it. */
#define INKTEX_SKIP_X 0.0f
#define INKTEX_SKIP_Y 65535.0f

/* Load the tab-separated symbol dictionary (merged into the entries of earlier calls) and the
 * TorchScript network (replacing the earlier one). Returns 1 and prints "load model ok" on
 * success; 0 when a file does not open or is not a regular file (a directory, a device, a FIFO),
 * a path is null, either file cannot be read, or the call overlaps another. */
INKTEX_API int32_t init(const char *dictionary_path, const char *model_path);

/* Recognise `count` records. Returns a NUL-terminated text owned by the library; never free it.
 * "Too Little" (count below 30), "Too Fast" (no usable writing) and "data error" (bad input
 * or a failed recognition) stay valid until the library is unloaded. Recognised LaTeX stays
 * valid until the next call that reaches the network; copy it before calling again. */
INKTEX_API const char *m_inference(const InkPoint *points, int32_t count);

/* Frees the library's instance token. Safe to call twice; recognition keeps working and
 * texts returned earlier stay valid. */
INKTEX_API void release(void);

/* Rescales ink in place into the units the network knows: uniformly, so that the median over
 * the strokes of the larger side of a stroke's bounding box becomes INKTEX_SYMBOL_UNITS (64),
 * then moved so that the smallest x and y are 0. When every stroke is a dot, the larger side of
 * the whole ink becomes 64 units instead; a single point is only moved. The scale is capped so
 * that no coordinate exceeds INKTEX_MAX_UNITS, clear of the markers. Markers are read as the
 * library reads them (after truncation), kept as they are and not measured; a stroke is the
 * ink between stroke-end markers, points after the last one count as one more. Ink holding a
 * coordinate that is not a finite number is left as it is (the library answers "data error").
 * Allocates nothing; makes about 130 passes over the records, a fraction of a millisecond for
 * a typical expression and small beside recognition for a long one. */
static inline void inktex_fit_units(InkPoint *points, int32_t count);

#define INKTEX_SYMBOL_UNITS 64.0
#define INKTEX_MAX_UNITS 60000.0

/* What follows implements inktex_fit_units. The rule reads its points through a reader so that
 * the ink reader of the tools applies it to the source's double coordinates, bit for bit. */
enum { INKTEX_UNITS_INK_ = 0, INKTEX_UNITS_STROKE_END_ = 1, INKTEX_UNITS_SKIP_ = 2 };
typedef int (*inktex_units_reader_)(const void *points, int32_t i, double *x, double *y);

static inline int inktex_units_read_records_(const void *points, int32_t i, double *x, double *y) {
    const InkPoint *p = (const InkPoint *)points + i;
    *x = p->x;
    *y = p->y;
    if (*x >= 65535.0 && *x < 65536.0 && *y > -1.0 && *y < 1.0) return INKTEX_UNITS_STROKE_END_;
    if (*x > -1.0 && *x < 1.0 && *y >= 65535.0 && *y < 65536.0) return INKTEX_UNITS_SKIP_;
    return INKTEX_UNITS_INK_;
}

/* A bounding box; `open` says whether it holds a point yet. */
typedef struct inktex_units_box_ {
    double lo_x, hi_x, lo_y, hi_y;
} inktex_units_box_;

static inline void inktex_units_extend_(inktex_units_box_ *box, int *open, double x, double y) {
    if (!*open) {
        box->lo_x = box->hi_x = x;
        box->lo_y = box->hi_y = y;
        *open = 1;
    }
    if (x < box->lo_x) box->lo_x = x;
    if (x > box->hi_x) box->hi_x = x;
    if (y < box->lo_y) box->lo_y = y;
    if (y > box->hi_y) box->hi_y = y;
}

/* The larger side of the box. */
static inline double inktex_units_extent_(const inktex_units_box_ *box) {
    const double w = box->hi_x - box->lo_x, h = box->hi_y - box->lo_y;
    return w > h ? w : h;
}

/* How many strokes there are whose extent (larger bounding-box side) is at most `limit`. */
static inline int32_t inktex_units_within_(const void *points, int32_t count,
                                           inktex_units_reader_ read, double limit) {
    int32_t within = 0;
    int open = 0;
    inktex_units_box_ box = {0.0, 0.0, 0.0, 0.0};
    int64_t i; /* one past count: an int32_t would overflow at INT32_MAX records */
    for (i = 0; i <= (int64_t)count; ++i) {
        double x = 0.0, y = 0.0;
        const int kind = i == count ? INKTEX_UNITS_STROKE_END_ : read(points, (int32_t)i, &x, &y);
        if (kind == INKTEX_UNITS_STROKE_END_) {
            if (open && inktex_units_extent_(&box) <= limit) ++within;
            open = 0;
        } else if (kind == INKTEX_UNITS_INK_) {
            inktex_units_extend_(&box, &open, x, y);
        }
    }
    return within;
}

/* The extent that `rank` (from 0) smaller-or-equal ones precede, exactly: non-negative doubles
 * order as their bit patterns do, so bisecting over the patterns up to `largest` (no extent is
 * larger) finds the smallest value that rank + 1 extents do not exceed, which is an extent.
 * Sorting would need a copy of the extents, and a header helper should not allocate. */
static inline double inktex_units_rank_(const void *points, int32_t count,
                                        inktex_units_reader_ read, int32_t rank, double largest) {
    uint64_t lo = 0, hi;
    double value;
    memcpy(&hi, &largest, sizeof hi);
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        memcpy(&value, &mid, sizeof value);
        if (inktex_units_within_(points, count, read, value) > rank) hi = mid;
        else lo = mid + 1;
    }
    memcpy(&value, &lo, sizeof value);
    return value;
}

/* The rule: a point becomes ((x - min_x) * scale, (y - min_y) * scale), in double. Returns 0
 * when there is nothing to move: no ink point, or a coordinate that is not finite. */
static inline int inktex_units_transform_(const void *points, int32_t count,
                                          inktex_units_reader_ read, double *min_x,
                                          double *min_y, double *scale) {
    inktex_units_box_ box = {0.0, 0.0, 0.0, 0.0};
    double whole, median;
    int any = 0;
    int32_t i, strokes;
    for (i = 0; i < count; ++i) {
        double x, y;
        if (read(points, i, &x, &y) != INKTEX_UNITS_INK_) continue;
        if (!isfinite(x) || !isfinite(y)) return 0;
        inktex_units_extend_(&box, &any, x, y);
    }
    if (!any) return 0;
    whole = inktex_units_extent_(&box);
    if (!isfinite(whole)) return 0; /* a spread beyond a double: nothing can be measured */
    strokes = inktex_units_within_(points, count, read, whole);
    median = inktex_units_rank_(points, count, read, strokes / 2, whole);
    if (strokes % 2 == 0) {
        median = 0.5 * (inktex_units_rank_(points, count, read, strokes / 2 - 1, whole) + median);
    }
    *scale = 1.0;
    if (median > 0.0) *scale = INKTEX_SYMBOL_UNITS / median;
    else if (whole > 0.0) *scale = INKTEX_SYMBOL_UNITS / whole;
    if (whole > 0.0 && INKTEX_MAX_UNITS / whole < *scale) *scale = INKTEX_MAX_UNITS / whole;
    /* An extent so small (subnormal) that its scale overflows: as good as a single point. */
    if (!isfinite(*scale)) *scale = 1.0;
    *min_x = box.lo_x;
    *min_y = box.lo_y;
    return 1;
}

static inline void inktex_fit_units(InkPoint *points, int32_t count) {
    double min_x, min_y, scale, x, y;
    int32_t i;
    if (points == NULL) return;
    if (!inktex_units_transform_(points, count, inktex_units_read_records_, &min_x, &min_y,
                                 &scale)) {
        return;
    }
    for (i = 0; i < count; ++i) {
        if (inktex_units_read_records_(points, i, &x, &y) != INKTEX_UNITS_INK_) continue;
        points[i].x = (float)((x - min_x) * scale);
        points[i].y = (float)((y - min_y) * scale);
    }
}

#ifdef __cplusplus
}
#endif

#endif /* INKTEX_H */
