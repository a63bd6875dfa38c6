// The exported C surface: three functions under plain names, nothing else.
#include "api/library.h"
#include "inktex.h"

extern "C" {

INKTEX_API int32_t init(const char* dictionary_path, const char* model_path) {
    return inktex::init(dictionary_path, model_path);
}

INKTEX_API const char* m_inference(const InkPoint* points, int32_t count) {
    return inktex::m_inference(points, count);
}

INKTEX_API void release(void) { inktex::release(); }

}  // extern "C"
