#pragma once
// Feature image and network inference.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/script.h>

#include "api/symbol_dictionary.h"
#include "inference/alternative.h"

namespace inktex {

// The 126 x W image with seven interleaved 8-bit channels (CV_8UC(7)), each feature channel
// scaled so that its maximum becomes 255. `values` holds 7 x rows x cols integers,
// channel-major.
cv::Mat build_feature_image(std::vector<int32_t> values, int32_t rows, int32_t cols);

// The image of a band of `cols` columns cut from a wider map whose channel maxima are
// `maxima`: each channel is scaled by the whole map's maximum instead of the band's own, so the
// bytes are those of the same columns of the whole map's image.
cv::Mat build_feature_image(std::vector<int32_t> values, int32_t rows, int32_t cols,
                            const std::array<int32_t, 7>& maxima);

// Caps oneDNN's cache of compiled convolutions at kConvolutionCache, unless the host has set
// its size (ONEDNN_ or DNNL_PRIMITIVE_CACHE_CAPACITY). The cache keeps one entry per input
// shape, 1024 by default, and every map width is a new shape: a process that recognised the
// thousand expressions of a test set grew by 340 MiB for entries it never used again.
constexpr int kConvolutionCache = 16;
void limit_convolution_cache();

// Loads a network file for recognition: the convolution cache limited as above, the thread
// pool of its packed layers sized as LibTorch's OpenMP count, their weights kept only packed.
torch::jit::Module load_network(const std::string& path);

// Runs the network once on `image` and leaves the decoded, repaired LaTeX in `result_text`,
// which is emptied first. Returns result_text.c_str(). When `alternatives` is given it is
// emptied and, for a network whose second list holds them (alternatives [K, T] after the
// per-step probabilities, then their probabilities [K]), filled best first, hypotheses with the
// same text merged into one. When `steps` is given it is emptied and, for a network whose
// second list goes on with its candidate tokens [T, K], their probabilities [T, K] and its
// attention [T, rows, columns] over the answer's T steps, filled with one StepReading a step
// before the ending 0.
const char* run_recognition(cv::Mat image, torch::jit::Module model, SymbolDictionary& dictionary,
                            std::string& result_text,
                            std::vector<Alternative>* alternatives = nullptr,
                            std::vector<StepReading>* steps = nullptr);

}  // namespace inktex
