#pragma once
// Output decoding: symbol indices to space-separated LaTeX tokens, then the textual repairs.

#include <cstdint>
#include <string>

#include <ATen/core/Tensor.h>

#include "api/symbol_dictionary.h"

namespace inktex {

// Far beyond any expression (the longest CROHME 2014 truth has under 200 tokens), and a bound on
// the time, the text and the dictionary entries a network that never ends can cost.
inline constexpr int32_t kMaxDecodedSteps = 10000;

// Appends the token of each of the first `steps` indices, up to the first 0, to `text`, joined
// by single spaces. Indices absent from `dictionary` are inserted with an empty token. A
// sequence with no 0 among its first kMaxDecodedSteps + 1 steps throws std::length_error.
void decode_symbols(const at::Tensor& indices, int32_t steps, SymbolDictionary& dictionary,
                    std::string& text);

// Replaces every occurrence of `pattern` (non-empty) left to right in one pass.
void replace_all(std::string& text, const std::string& pattern, const std::string& replacement);

// The five fixed repairs: doubled root, matrix and cases environments, spaced closing braces.
void repair_latex(std::string& text);

// The tokens of `text` (separated by spaces) joined without them, but for the one space TeX
// needs: after a control word of letters (\sin) before a token that starts with a letter, which
// would otherwise lengthen the word (\sinx). tests/data/compact_latex.tsv holds its examples.
std::string compact_latex(const std::string& text);

}  // namespace inktex
