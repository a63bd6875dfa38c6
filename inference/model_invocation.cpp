#include "inference/inference.h"

#include <algorithm>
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

bool readable_alternatives(const at::Tensor& rows, const at::Tensor& probabilities) {
    if (rows.dim() != 2 || probabilities.dim() != 1 || rows.size(0) != probabilities.size(0)) {
        return false;
    }
    if (rows.size(0) < 1 || rows.size(1) < 1 || rows.size(1) > kMaxDecodedSteps + 1) return false;
    if (!at::isIntegralType(rows.scalar_type(), false)) return false;
    if (!at::isFloatingType(probabilities.scalar_type())) return false;
    // Probabilities in [0, 1] that sum to at most 1 (NaN fails every comparison).
    const at::Tensor p = probabilities.to(at::kDouble);
    const double sum = p.sum().item<double>();
    return (p >= 0).all().item<bool>() && (p <= 1).all().item<bool>() && sum <= 1.0 + 1e-6;
}

// Decodes the alternatives best first; a text already seen (two hypotheses that repair to the
// same LaTeX) adds its probability to the first one. An unreadable pair decodes nothing: the
// answer does not depend on them.
void decode_alternatives(const at::Tensor& rows, const at::Tensor& probabilities,
                         SymbolDictionary& dictionary, std::vector<Alternative>& alternatives) {
    if (!readable_alternatives(rows, probabilities)) return;
    const at::Tensor indices = rows.to(at::kLong).contiguous();
    const at::Tensor p = probabilities.to(at::kDouble).contiguous();
    const int64_t count = std::min<int64_t>(indices.size(0), kMaxAlternatives);
    const auto steps = static_cast<int32_t>(indices.size(1));
    for (int64_t k = 0; k < count; ++k) {
        std::string latex;
        decode_symbols(indices[k], steps, dictionary, latex);
        repair_latex(latex);
        const double probability = p[k].item<double>();
        auto same = std::find_if(alternatives.begin(), alternatives.end(),
                                 [&](const Alternative& a) { return a.latex == latex; });
        if (same != alternatives.end()) {
            same->probability += probability;
        } else {
            alternatives.push_back({std::move(latex), probability});
        }
    }
}

// The answer's steps as the network read them (StepReading), from its per-step probabilities
// [T], candidate tokens [T, K], their probabilities [T, K] and its attention [T, rows, columns],
// T the answer's indices including the ending 0. Anything else reads nothing: the answer does
// not depend on them.
void decode_steps(const at::Tensor& answer, const at::Tensor& own_chances, const at::Tensor& tokens,
                  const at::Tensor& chances, const at::Tensor& attention,
                  SymbolDictionary& dictionary, std::vector<StepReading>& steps) {
    if (answer.dim() != 1 || own_chances.dim() != 1 || tokens.dim() != 2 ||
        chances.sizes() != tokens.sizes() || attention.dim() != 3) {
        return;
    }
    const int64_t t = tokens.size(0);
    if (t != answer.size(0) || own_chances.size(0) != t || attention.size(0) != t || tokens.size(1) < 1 ||
        attention.size(1) < 1 || attention.size(2) < 1 || t > kMaxDecodedSteps + 1) {
        return;
    }
    if (!at::isIntegralType(tokens.scalar_type(), false) ||
        !at::isIntegralType(answer.scalar_type(), false) ||
        !at::isFloatingType(chances.scalar_type()) || !at::isFloatingType(attention.scalar_type()) ||
        !at::isFloatingType(own_chances.scalar_type())) {
        return;
    }
    const at::Tensor p = chances.to(at::kDouble).contiguous();
    const at::Tensor q = own_chances.to(at::kDouble).contiguous();
    const at::Tensor a = attention.to(at::kFloat).contiguous();
    if (!(p >= 0).all().item<bool>() || !(p <= 1).all().item<bool>() ||
        !(q >= 0).all().item<bool>() || !(q <= 1).all().item<bool>() ||
        !(a >= 0).all().item<bool>() || !a.isfinite().all().item<bool>()) {
        return;
    }
    const at::Tensor ids = tokens.to(at::kLong).contiguous();
    const at::Tensor written = answer.to(at::kLong).contiguous();
    const int64_t k = ids.size(1);
    const int64_t cells = a.size(1) * a.size(2);
    const int64_t* id = ids.data_ptr<int64_t>();
    const double* chance = p.data_ptr<double>();
    const double* own_chance = q.data_ptr<double>();
    const float* seen = a.data_ptr<float>();
    const int64_t* own = written.data_ptr<int64_t>();
    std::vector<StepReading> read;
    for (int64_t i = 0; i < t && own[i] != 0; ++i) {
        if (own[i] > INT32_MAX || own[i] < INT32_MIN) return;
        const auto token = dictionary.find(static_cast<int32_t>(own[i]));
        if (token == dictionary.end()) return;
        StepReading step;
        step.token = token->second;
        step.probability = own_chance[i];
        for (int64_t j = 0; j < k; ++j) {
            const int64_t offered = id[i * k + j];
            if (offered == 0 || offered > INT32_MAX || offered < INT32_MIN) continue;
            const auto entry = dictionary.find(static_cast<int32_t>(offered));
            if (entry != dictionary.end()) step.offered.push_back({entry->second, chance[i * k + j]});
        }
        step.grid_rows = static_cast<int32_t>(a.size(1));
        step.grid_columns = static_cast<int32_t>(a.size(2));
        step.attention.assign(seen + i * cells, seen + (i + 1) * cells);
        read.push_back(std::move(step));
    }
    steps = std::move(read);
}

// Decodes the network's answer into `text` when it carries a usable index tensor; an empty
// second list decodes nothing. Output that breaks the contract in ways LibTorch accepts (too
// short a tuple, an empty first list beside a non-empty second, a first tensor without
// dimensions) is an error like any other broken network's, answered "data error".
void decode_output(const c10::IValue& output, SymbolDictionary& dictionary, std::string& text,
                   std::vector<Alternative>* alternatives, std::vector<StepReading>* readings) {
    const auto tuple = output.toTuple();
    const auto& elements = tuple->elements();
    if (elements.size() < 2) {
        throw std::runtime_error("the network's output breaks its contract: a tuple of fewer than two elements");
    }
    const std::vector<at::Tensor> first = elements[0].toTensorVector();
    const std::vector<at::Tensor> second = elements[1].toTensorVector();
    if (second.empty()) return;
    if (first.empty()) {
        throw std::runtime_error("the network's output breaks its contract: an empty first list");
    }
    const at::Tensor& indices = first.front();
    if (indices.dim() < 1) {
        throw std::runtime_error("the network's output breaks its contract: a first tensor without dimensions");
    }
    const auto steps = static_cast<int32_t>(indices.sizes()[0]);
    decode_symbols(indices, steps, dictionary, text);
    if (alternatives != nullptr && second.size() >= 3) {
        decode_alternatives(second[1], second[2], dictionary, *alternatives);
    }
    if (readings != nullptr && second.size() >= 6) {
        decode_steps(indices, second[0], second[3], second[4], second[5], dictionary, *readings);
    }
}

}  // namespace

void limit_convolution_cache() {
    if (std::getenv("ONEDNN_PRIMITIVE_CACHE_CAPACITY") != nullptr ||
        std::getenv("DNNL_PRIMITIVE_CACHE_CAPACITY") != nullptr) {
        return;
    }
    dnnl_set_primitive_cache_capacity(kConvolutionCache);
}

torch::jit::Module load_network(const std::string& path) {
    limit_convolution_cache();
    // The decoder's packed layers run on LibTorch's own thread pool, which follows
    // at::set_num_threads but not OMP_NUM_THREADS: it gets the count OpenMP has, so that a host
    // on one thread stays on one instead of waking a thread per core for every product.
    at::set_num_threads(at::get_num_threads());
    // A packed layer keeps a plain copy of its weights only for saving the network again,
    // which the library never does: without it the decoder's weights are held once.
    auto& context = at::globalContext();
    const bool released = context.releaseWeightsWhenPrepacking();
    context.setReleaseWeightsWhenPrepacking(true);
    try {
        torch::jit::Module module = torch::jit::load(path);
        context.setReleaseWeightsWhenPrepacking(released);
        return module;
    } catch (...) {
        context.setReleaseWeightsWhenPrepacking(released);
        throw;
    }
}

const char* run_recognition(cv::Mat image, torch::jit::Module model, SymbolDictionary& dictionary,
                            std::string& result_text, std::vector<Alternative>* alternatives,
                            std::vector<StepReading>* steps) {
    result_text.clear();
    if (alternatives != nullptr) alternatives->clear();
    if (steps != nullptr) steps->clear();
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

    decode_output(output, dictionary, result_text, alternatives, steps);
    repair_latex(result_text);
    return result_text.c_str();
}

}  // namespace inktex
