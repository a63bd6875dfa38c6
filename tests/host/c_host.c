/* A plain C host: loads the library with dlopen, looks up the three functions by their plain
 * names and runs one recognition, one short request and release twice; rescales ink with the
 * header's helper, which must compile as C. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "inktex.h"

typedef int32_t (*init_fn)(const char *, const char *);
typedef const char *(*infer_fn)(const InkPoint *, int32_t);
typedef void (*release_fn)(void);

static int fail(const char *what) {
    fprintf(stderr, "c_host: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4) return fail("usage: c_host LIBRARY DICT MODEL");
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(dlerror());
    init_fn init_p = (init_fn)dlsym(lib, "init");
    infer_fn infer_p = (infer_fn)dlsym(lib, "m_inference");
    release_fn release_p = (release_fn)dlsym(lib, "release");
    if (!init_p || !infer_p || !release_p) return fail("missing export");

    if (init_p(argv[2], "/nonexistent/model.pt") != 0) return fail("init with a missing model");
    if (init_p(argv[2], argv[3]) != 1) return fail("init failed");

    InkPoint ink[64];
    memset(ink, 0, sizeof ink);
    int n = 0;
    for (int i = 0; i < 50; ++i, ++n) {
        ink[n].x = 100.0f + 4.0f * (float)i;
        ink[n].y = 300.0f + 25.0f * sinf((float)i / 4.0f);
    }
    ink[n].x = INKTEX_STROKE_END_X;
    ink[n].y = INKTEX_STROKE_END_Y;
    ++n;

    /* The same ink in units a hundred times larger, brought back by the header's helper: the
     * one stroke's larger side becomes 64 units, the marker stays. */
    InkPoint fitted[64];
    memcpy(fitted, ink, sizeof fitted);
    for (int i = 0; i < n - 1; ++i) {
        fitted[i].x *= 100.0f;
        fitted[i].y *= 100.0f;
    }
    inktex_fit_units(fitted, n);
    if (fitted[0].x != 0.0f || fabsf(fitted[n - 2].x - 64.0f) > 1e-3f) return fail("fitted ink");
    if (fitted[n - 1].x != INKTEX_STROKE_END_X || fitted[n - 1].y != INKTEX_STROKE_END_Y)
        return fail("fitted marker");
    if (strcmp(infer_p(fitted, n), "x ^ { 2 }") != 0) return fail("fitted recognition");

    const char *text = infer_p(ink, n);
    if (strcmp(text, "x ^ { 2 }") != 0) {
        fprintf(stderr, "c_host: recognised '%s'\n", text);
        return 1;
    }
    if (strcmp(infer_p(ink, 29), "Too Little") != 0) return fail("29 records");
    if (strcmp(text, "x ^ { 2 }") != 0) return fail("result overwritten by a short request");
    release_p();
    release_p();
    if (strcmp(infer_p(ink, n), "x ^ { 2 }") != 0) return fail("recognition after release");
    dlclose(lib);
    printf("c_host: ok\n");
    return 0;
}
