/* Recognises one expression from a text file of pen positions and prints its five likeliest
 * readings with their probabilities, then each symbol of the answer indented, with the strokes
 * it was read from and the other symbols that could take its place:
 *
 *     alternatives INK [DICTIONARY NETWORK]
 *
 * INK holds "x y" a line in writing order, a blank line between strokes (lines starting with
 * '#' are comments), y growing downwards, in any unit. Without DICTIONARY and NETWORK the
 * network installed with the library is used. */
#include <stdio.h>
#include <stdlib.h>

#include <inktex_recognizer.h>

static InkPoint *read_ink(const char *path, int32_t *count) {
    FILE *f = fopen(path, "r");
    if (!f) return NULL;
    size_t cap = 256, n = 0;
    InkPoint *pts = malloc(cap * sizeof *pts);
    char line[256];
    int in_stroke = 0;
    while (pts && fgets(line, sizeof line, f)) {
        float x, y;
        const int point = line[0] != '#' && sscanf(line, "%f %f", &x, &y) == 2;
        if (!point && line[0] == '#') continue;
        if (n + 2 > cap) {
            InkPoint *more = realloc(pts, (cap *= 2) * sizeof *pts);
            if (!more) { free(pts); pts = NULL; break; }
            pts = more;
        }
        if (point) {
            pts[n++] = (InkPoint){x, y, {0}};
            in_stroke = 1;
        } else if (in_stroke) { /* a blank line ends the stroke */
            pts[n++] = (InkPoint){INKTEX_STROKE_END_X, INKTEX_STROKE_END_Y, {0}};
            in_stroke = 0;
        }
    }
    if (pts && in_stroke) pts[n++] = (InkPoint){INKTEX_STROKE_END_X, INKTEX_STROKE_END_Y, {0}};
    fclose(f);
    *count = (int32_t)n;
    return pts;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s INK [DICTIONARY NETWORK]\n", argv[0]);
        return 2;
    }
    int32_t count = 0;
    InkPoint *pts = read_ink(argv[1], &count);
    if (!pts) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 2;
    }
    char error[512];
    inktex_recognizer *r = inktex_open(argc == 4 ? argv[2] : NULL, argc == 4 ? argv[3] : NULL,
                                       error, sizeof error);
    if (!r) {
        fprintf(stderr, "%s\n", error);
        free(pts);
        return 2;
    }
    inktex_fit_units(pts, count); /* any unit in, the network's units out */
    const inktex_alternative *alt = NULL;
    int32_t n = 0;
    const inktex_status status = inktex_recognize(r, pts, count, 5, INKTEX_FORMAT_COMPACT, &alt, &n);
    if (status != INKTEX_OK) printf("%s\n", inktex_status_text(status));
    for (int32_t i = 0; i < n; ++i) printf("%.4f\t%s\n", alt[i].probability, alt[i].latex);
    const inktex_symbol *symbols = NULL;
    int32_t symbol_count = 0;
    if (status == INKTEX_OK) inktex_symbols(r, &symbols, &symbol_count);
    for (int32_t i = 0; i < symbol_count; ++i) {
        const inktex_symbol *s = &symbols[i];
        printf("  %s (strokes", s->latex);
        for (int32_t k = 0; k < s->stroke_count; ++k) printf(" %d", (int)s->strokes[k]);
        printf(")");
        for (int32_t k = 0; k < s->candidate_count; ++k) {
            printf("%s %s %.4f", k == 0 ? ", or" : ",", s->candidates[k].latex, s->candidates[k].probability);
        }
        printf("\n");
    }
    inktex_close(r);
    free(pts);
    return status == INKTEX_OK ? 0 : 1;
}
