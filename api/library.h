#pragma once
// The library's one global state and the C++ side of the three exported functions.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <torch/script.h>

#include "api/answer_status.h"
#include "api/symbol_dictionary.h"
#include "inference/inference.h"
#include "inktex.h"

namespace inktex {

using RecognitionModel = torch::jit::Module;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct LibraryState {
    SymbolDictionary dictionary;
    RecognitionModel model;  // empty until a successful init
    // Result buffers: m_inference returns a pointer to the contents of one of them.
    std::string result_text;
    std::string too_little_text;
    std::string too_fast_text;
    std::string data_error_text;
    // The answer's alternatives, from the call that reached the network; empty after any other.
    std::vector<Alternative> alternatives;
    // The answer's symbols (read_symbols), likewise.
    std::vector<SymbolReading> symbols;
    // The one-byte object that release frees; null when the allocation failed.
    std::unique_ptr<char, FreeDeleter> instance_token{static_cast<char*>(std::malloc(1))};
};

LibraryState& library_state();

// Set while one of init and m_inference runs. The host must not overlap calls; one that does
// finds it set and is refused at once, so overlapping calls never share the state.
std::atomic<bool>& library_busy();

inline constexpr int32_t kMinimumRecords = 30;
inline constexpr const char* kTooLittle = "Too Little";
inline constexpr const char* kTooFast = "Too Fast";
inline constexpr const char* kDataError = "data error";

// Appends each record's x and y, truncated toward zero, to `coords`. False when a coordinate is
// not a number or its truncation has no 32-bit value.
bool truncate_coordinates(const InkPoint* points, int32_t count, std::vector<int32_t>& coords);

// Every C++ error stops here: init answers 0 and m_inference "data error", silently. A call
// that overlaps another is refused the same way.
int32_t init(const char* dictionary_path, const char* model_path) noexcept;
const char* m_inference(const InkPoint* points, int32_t count) noexcept;
void release() noexcept;

// m_inference's work on any state, the busy flag aside: the recognisers of inktex_recognizer.h
// each own one.
const char* recognize_records(LibraryState& state, const InkPoint* points, int32_t count) noexcept;

}  // namespace inktex
