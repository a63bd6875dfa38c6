#include "inference/inference.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <dnnl.h>

#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/torch.h>

#include "decode/decode.h"

namespace inktex {

namespace {

constexpr int kImageChannels = 7;
constexpr int kByteScale = 255;

// Decodes the network's answer into `text` when it carries a usable index tensor. Output
// that breaks the contract in ways LibTorch accepts (too short a tuple, an empty first list
// beside a non-empty second, a first tensor without dimensions) decodes nothing.
void decode_output(const c10::IValue& output, SymbolDictionary& dictionary, std::string& text) {
    const auto tuple = output.toTuple();
    const auto& elements = tuple->elements();
    if (elements.size() < 2) return;
    const std::vector<at::Tensor> first = elements[0].toTensorVector();
    const std::vector<at::Tensor> second = elements[1].toTensorVector();
    if (second.empty() || first.empty()) return;
    const at::Tensor& indices = first.front();
    if (indices.dim() < 1) return;
    const auto steps = static_cast<int32_t>(indices.sizes()[0]);
    decode_symbols(indices, steps, dictionary, text);
}

}  // namespace

void limit_convolution_cache() {
    if (std::getenv("ONEDNN_PRIMITIVE_CACHE_CAPACITY") != nullptr ||
        std::getenv("DNNL_PRIMITIVE_CACHE_CAPACITY") != nullptr) {
        return;
    }
    dnnl_set_primitive_cache_capacity(kConvolutionCache);
}

const char* run_recognition(cv::Mat image, torch::jit::Module model, SymbolDictionary& dictionary,
                            std::string& result_text) {
    result_text.clear();
    // The byte view below reads rows x cols x 7 bytes straight from the pixel pointer.
    if (image.type() != CV_8UC(kImageChannels) || !image.isContinuous()) {
        throw std::invalid_argument("feature image must be continuous CV_8UC(7)");
    }

    const c10::Device device(c10::DeviceType::CPU, -1);
    const c10::TensorOptions device_options(device);
    const c10::TensorOptions byte_options(at::kByte);

    // [1, R, C, 7] over the image's own pixels, no copy; the first copy is the float one.
    const int64_t rows = image.rows;
    const int64_t cols = image.cols;
    at::Tensor input = torch::from_blob(image.data, {1, rows, cols, int64_t{kImageChannels}},
                                        byte_options);
    input = input.to(device_options, false, false, c10::nullopt);
    input = input.permute({0, 3, 1, 2});
    input = input.toType(at::kFloat);
    input = input.div(c10::Scalar(kByteScale));

    std::vector<c10::IValue> inputs;
    inputs.reserve(1);
    inputs.emplace_back(input);
    // No graph optimisation: the profiling executor would spend the first calls after init
    // optimising (3 to 7 times a warm call) for no steady-state gain. The setting is this
    // thread's own and is restored for the host.
    const torch::jit::GraphOptimizerEnabledGuard plain_executor(false);
    const c10::IValue output = model.forward(std::move(inputs));

    decode_output(output, dictionary, result_text);
    repair_latex(result_text);
    return result_text.c_str();
}

}  // namespace inktex
