#pragma once
// One alternative answer, apart from the network call, so that the hosts that carry
// alternatives (the tool, its worker processes, the server) need no LibTorch headers for it.

#include <cstdint>
#include <string>

namespace inktex {

// One of the network's finished hypotheses, decoded and repaired like the answer, with its
// calibrated probability.
struct Alternative {
    std::string latex;
    double probability = 0.0;
};

// Hypotheses read from one answer at most: a beam holds a handful, and a network that returns
// more costs no more than this to decode.
inline constexpr int64_t kMaxAlternatives = 32;

}  // namespace inktex
