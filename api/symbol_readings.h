#pragma once
// The answer's symbols from the network's steps: which token of the repaired answer each step
// wrote, the other symbols it offered there, and the request's strokes it looked at.

#include <cstdint>
#include <string>
#include <vector>

#include "features/features.h"
#include "inference/alternative.h"

namespace inktex {

// Tokens a host cannot swap for another one without breaking the LaTeX around them.
bool is_structure_token(const std::string& token);

// For each token of `answer` (split at single spaces) that a step of `steps` wrote and the
// repairs kept, and that is a symbol rather than structure: its SymbolReading. Candidates are
// the step's other offered symbols of at least kMinCandidateProbability, at most
// kMaxSymbolCandidates. Each stroke is given to the token, a symbol or a fraction bar or
// root, whose step's attention lies nearest it along the map. `strokes` are the request's in
// map coordinates, of which the network saw the first `image_columns` columns.
std::vector<SymbolReading> read_symbols(const std::vector<StepReading>& steps,
                                        const std::string& answer,
                                        const std::vector<PlacedStroke>& strokes,
                                        int32_t image_columns);

}  // namespace inktex
