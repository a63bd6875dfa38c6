/* A plain C host: loads the library with dlopen, looks up the three functions by their plain
 * names and runs one recognition, one short request and release twice. */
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
