#pragma once
// A test network that keeps the last input it was given in its attribute "seen", so a test
// reads back exactly what reached forward through any handle on the same module.

#include <string>

#include <torch/script.h>

namespace inktex::testing {

// Answers ([tensor(indices)], [ones(1)]) after recording its input.
inline torch::jit::Module recording_network(const std::string& comma_separated_indices) {
    torch::jit::Module module("RecordingNetwork");
    module.register_attribute("seen", c10::TensorType::get(), torch::zeros({0}));
    module.define(
        "def forward(self, x):\n"
        "    self.seen = x\n"
        "    return ([torch.tensor([" + comma_separated_indices + "])], [torch.ones(1)])\n");
    return module;
}

inline at::Tensor seen_input(const torch::jit::Module& module) {
    return module.attr("seen").toTensor();
}

}  // namespace inktex::testing
