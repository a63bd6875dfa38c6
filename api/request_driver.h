#pragma once

#include <cstdint>
#include <vector>

#include "api/library.h"

namespace inktex {

// Widest feature image the network sees whole; a wider one is cut to its first kCropColumns.
inline constexpr int kMaxImageColumns = 2000;
inline constexpr int kCropColumns = 1000;

// Runs one request from coordinates to text and returns a pointer into one of the result
// buffers of `state`. Owns its arguments; errors of the stages pass through.
const char* recognize_trajectory(LibraryState& state, std::vector<int32_t> coords,
                                 SymbolDictionary dictionary_copy, RecognitionModel model_handle);

}  // namespace inktex
