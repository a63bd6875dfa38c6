#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "api/library.h"

namespace inktex {

// Widest feature image the network sees whole; a wider one is cut to its first kCropColumns.
inline constexpr int kMaxImageColumns = 2000;
inline constexpr int kCropColumns = 1000;

// Columns of the image a request builds from a map `map_width` columns wide.
constexpr int32_t request_image_columns(int32_t map_width) {
    return map_width > kMaxImageColumns ? kCropColumns : map_width;
}

enum class RequestImage { kReady, kTooFast, kDataError };

// Truncated coordinates to the feature image the network is fed: the whole map's image, or for
// a map wider than kMaxImageColumns its first kCropColumns columns scaled by the whole map's
// channel maxima (the same bytes as cutting the whole image), without ever holding that map.
// `image` is written only for kReady. Every path that shows or trains on what a request sees
// goes through here, so none of them can be made to hold a map of millions of columns.
RequestImage build_request_image(std::vector<int32_t> coords, cv::Mat& image);

// Runs one request from coordinates to text and returns a pointer into one of the result
// buffers of `state`. Owns its arguments; errors of the stages pass through.
const char* recognize_trajectory(LibraryState& state, std::vector<int32_t> coords,
                                 SymbolDictionary dictionary_copy, RecognitionModel model_handle);

}  // namespace inktex
