#include "decode/decode.h"

#include <stdexcept>

namespace inktex {

void decode_symbols(const at::Tensor& indices, int32_t steps, SymbolDictionary& dictionary,
                    std::string& text) {
    for (int32_t i = 0; i < steps; ++i) {
        // item() rejects a step of more than one value and toInt() one beyond 32 bits; both
        // errors leave here with the tokens decoded so far in `text`.
        const int32_t index = indices[static_cast<int64_t>(i)].item().toInt();
        if (index == 0) return;
        if (i == kMaxDecodedSteps) throw std::length_error("symbol sequence without an end");
        // The subscript inserts an absent index with an empty token into the request's copy.
        const std::string& token = dictionary[index];
        // The separator follows the step number alone, so empty tokens still leave their space.
        if (i != 0) text.push_back(' ');
        text.append(token);
    }
}

}  // namespace inktex
