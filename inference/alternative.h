#pragma once
// One alternative answer, apart from the network call, so that the hosts that carry
// alternatives (the tool, its worker processes, the server) need no LibTorch headers for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inktex {

// One of the network's finished hypotheses, decoded and repaired like the answer, with its
// calibrated probability.
struct Alternative {
    std::string latex;
    double probability = 0.0;
};

// The answer's probability: the first alternative's when that alternative is the answer (texts
// as the library spells them, so that they compare as it merged them); none otherwise.
inline std::optional<double> answer_probability(const std::string& latex,
                                                const std::vector<Alternative>& alternatives) {
    if (alternatives.empty() || alternatives.front().latex != latex) return std::nullopt;
    return alternatives.front().probability;
}

// Hypotheses read from one answer at most: a beam holds a handful, and a network that returns
// more costs no more than this to decode.
inline constexpr int64_t kMaxAlternatives = 32;

}  // namespace inktex
