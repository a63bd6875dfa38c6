#pragma once
// Feature image and network inference.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/script.h>

#include "api/symbol_dictionary.h"

namespace inktex {

// The 126 x W image with seven interleaved 8-bit channels (CV_8UC(7)), each feature channel
// scaled so that its maximum becomes 255. `values` holds 7 x rows x cols integers,
// channel-major.
cv::Mat build_feature_image(std::vector<int32_t> values, int32_t rows, int32_t cols);

// Runs the network once on `image` and leaves the decoded, repaired LaTeX in `result_text`,
// which is emptied first. Returns result_text.c_str().
const char* run_recognition(cv::Mat image, torch::jit::Module model, SymbolDictionary& dictionary,
                            std::string& result_text);

}  // namespace inktex
