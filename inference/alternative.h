#pragma once
// An answer's alternatives and symbols, apart from the network call, so that the hosts that
// carry them (the tool, its worker processes, the server) need no LibTorch headers for them.

#include <cstddef>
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

// One symbol token of the answer, as the network read it: its place among the answer's tokens
// (the text split at single spaces), the network's probability of it there, the strokes it
// was read from, and the other symbols the network offered there, best first.
struct SymbolReading {
    int32_t index = 0;
    std::string latex;
    double probability = 0.0;
    std::vector<int32_t> strokes;  // the request's strokes, counted from 0, ascending
    std::vector<Alternative> candidates;
};

// One step of the answer from the network, before the repairs: the token it wrote and its
// probability, the tokens it offered there best first (that one among them) with their
// probabilities, and its attention over the encoder's grid, row-major.
struct StepReading {
    std::string token;
    double probability = 0.0;  // the network's of that token
    std::vector<Alternative> offered;
    int32_t grid_rows = 0;
    int32_t grid_columns = 0;
    std::vector<float> attention;
};

// Other symbols one symbol offers at most, and the least probability that counts as an offer
// (what the answers' four decimals still show).
inline constexpr std::size_t kMaxSymbolCandidates = 4;
inline constexpr double kMinCandidateProbability = 1e-4;

// Hypotheses read from one answer at most: a beam holds a handful, and a network that returns
// more costs no more than this to decode.
inline constexpr int64_t kMaxAlternatives = 32;

}  // namespace inktex
