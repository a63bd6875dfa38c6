/*
 * inktex recognisers: the handle-based interface of libinktex_recognizer, beside the three
 * functions of inktex.h (which it includes for InkPoint and inktex_fit_units).
 *
 * Usage:
 *
 *     char error[512];
 *     inktex_recognizer *r = inktex_open(NULL, NULL, error, sizeof error); // installed network
 *     if (!r) { fprintf(stderr, "%s\n", error); return 1; }
 *     InkPoint pts[N];                 // pen positions in writing order, y growing downwards,
 *                                      // each stroke followed by (65535, 0)
 *     inktex_fit_units(pts, N);        // ink in any unit into the units the network knows
 *     const inktex_alternative *alt;
 *     int32_t n;
 *     if (inktex_recognize(r, pts, N, 5, INKTEX_FORMAT_TOKENS, &alt, &n) == INKTEX_OK)
 *         for (int32_t i = 0; i < n; ++i) printf("%.3f %s\n", alt[i].probability, alt[i].latex);
 *     inktex_close(r);
 *
 * Each recogniser holds its own dictionary, network and answers. Several may be open in one
 * process and used at the same time from different threads; one recogniser is used by one
 * thread at a time (a call that overlaps another on the same recogniser is refused with
 * INKTEX_BUSY). Nothing is printed. Set LibTorch's threads before the first open
 * (OMP_NUM_THREADS=1, or at::set_num_threads(1) in C++) unless the host owns the machine:
 * inktex.h explains why.
 */
#ifndef INKTEX_RECOGNIZER_H
#define INKTEX_RECOGNIZER_H

#include <stddef.h>
#include <stdint.h>

#include "inktex.h"

#define INKTEX_VERSION_MAJOR 0
#define INKTEX_VERSION_MINOR 3
#define INKTEX_VERSION_PATCH 0
#define INKTEX_VERSION_STRING "0.3.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library loaded at run time, such as "0.3.0". */
INKTEX_API const char *inktex_version(void);

typedef struct inktex_recognizer inktex_recognizer;

typedef enum inktex_status {
    INKTEX_OK = 0,
    INKTEX_TOO_LITTLE = 1, /* fewer than 30 records */
    INKTEX_TOO_FAST = 2,   /* no usable writing: a single straight line, all points at one x */
    INKTEX_DATA_ERROR = 3, /* a coordinate that is no number or beyond 32 bits, a null array,
                              a network that fails or breaks its contract */
    INKTEX_BUSY = 4        /* another call on this recogniser is running */
} inktex_status;

/* The texts m_inference answers for the three diagnostics. */
#define INKTEX_TEXT_TOO_LITTLE "Too Little"
#define INKTEX_TEXT_TOO_FAST "Too Fast"
#define INKTEX_TEXT_DATA_ERROR "data error"

/* "ok", or the diagnostic's text above ("busy" for INKTEX_BUSY). */
INKTEX_API const char *inktex_status_text(inktex_status status);

typedef enum inktex_format {
    INKTEX_FORMAT_TOKENS = 0, /* the library's spaced tokens: \frac { p } { t } */
    INKTEX_FORMAT_COMPACT = 1 /* the same LaTeX without the spaces it does not need: \frac{p}{t} */
} inktex_format;

typedef struct inktex_alternative {
    const char *latex;
    double probability; /* calibrated on held-out writers; negative when the network gives none */
} inktex_alternative;

/* Opens a recogniser with a symbol dictionary and a TorchScript network, or, with both paths
 * NULL, the network installed with the library (inktex_model_dir()). NULL on failure, with a
 * text naming the file and the reason written into error[0 .. error_size) when error is not
 * NULL: missing, not a regular file, not readable, not a dictionary, not a network, a network
 * given as the dictionary or the other way round. */
INKTEX_API inktex_recognizer *inktex_open(const char *dictionary_path, const char *model_path,
                                          char *error, size_t error_size);

/* Closes a recogniser; NULL is ignored. Its answers are freed with it. */
INKTEX_API void inktex_close(inktex_recognizer *recognizer);

/* Recognises `count` records (inktex.h's InkPoint and markers; coordinates are truncated to
 * integers, so bring other units in with inktex_fit_units first). On INKTEX_OK, *alternatives
 * holds *count_out >= 1 readings, the answer first and the others by falling probability, at
 * most `nbest` (at least 1) and as many as the network finished; otherwise *count_out is 0.
 * The readings belong to the recogniser and stay valid until its next inktex_recognize or
 * inktex_close. */
INKTEX_API inktex_status inktex_recognize(inktex_recognizer *recognizer, const InkPoint *points,
                                          int32_t count, int32_t nbest, inktex_format format,
                                          const inktex_alternative **alternatives,
                                          int32_t *count_out);

typedef struct inktex_symbol {
    int32_t index;          /* the token's place among the answer's tokens: its
                               INKTEX_FORMAT_TOKENS text split at single spaces, counted from 0 */
    const char *latex;      /* the token */
    double probability;     /* the network's probability of the token there (not calibrated) */
    const inktex_alternative *candidates; /* other symbols for it, best first, with their
                                             probabilities there: swapping one in keeps the
                                             LaTeX well formed */
    int32_t candidate_count;
    const int32_t *strokes; /* the strokes it was read from, ascending: counted from 0 in the
                               order they were given, each ended by its marker */
    int32_t stroke_count;
} inktex_symbol;

/* The symbols of the answer of the last inktex_recognize on this recogniser, in the answer's
 * order: one for each symbol token, none for structure ({ } ^ _ \frac \sqrt); *count_out is
 * 0 after a call that did not return INKTEX_OK and for a network that does not read them. They
 * stay valid as the readings do. INKTEX_BUSY while a call on the recogniser runs. */
INKTEX_API inktex_status inktex_symbols(inktex_recognizer *recognizer,
                                        const inktex_symbol **symbols, int32_t *count_out);

/* The folder of the network installed with the library (inktex.pt, inktex.dict), found beside
 * the library's own file wherever its prefix was moved; NULL when it cannot be told. */
INKTEX_API const char *inktex_model_dir(void);

#ifdef __cplusplus
}
#endif

#endif /* INKTEX_RECOGNIZER_H */
