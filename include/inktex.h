/*
 * inktex: recognise one handwritten mathematical expression from its pen trajectory.
 *
 * Basic usage:
 *
 *     if (!init("dictionary.txt", "model.pt")) return 1;   // prints "load model ok"
 *     InkPoint pts[N];          // the pen positions in writing order, each stroke
 *                               // followed by the stroke-end marker (65535, 0)
 *     const char *tex = m_inference(pts, N);
 *     // tex is LaTeX, or "Too Little", "Too Fast" or "data error"
 *     printf("%s\n", tex);      // copy it before the next m_inference call
 *     release();
 *
 * The library keeps one global state: call the three functions from one thread at a time. It
 * takes no lock; a call of init or m_inference that overlaps another one is refused at once
 * (init returns 0, m_inference "data error") rather than waiting or sharing the state. A
 * recognised text is overwritten by the next call from any thread that reaches the network.
 */
#ifndef INKTEX_H
#define INKTEX_H

#include <stdint.h>

#if defined(_WIN32)
#define INKTEX_API __declspec(dllexport)
#else
#define INKTEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One input record: 16 bytes, x and y in the host's drawing units; the last 8 bytes are not
 * read. Coordinates are truncated toward zero to integers on entry, so scale ink to a unit
 * small enough that truncation loses nothing. */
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

#ifdef __cplusplus
}
#endif

#endif /* INKTEX_H */
