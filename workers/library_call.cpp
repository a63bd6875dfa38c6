/*
 * Keeps one recogniser for the process and copies its results into a LibraryAnswer. load_library
 * must succeed first; until then call_library answers with a data error. The recogniser hands out
 * its readings and symbols by pointer, so they are copied before call_library returns.
 */
#include "workers/library_call.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "inktex_recognizer.h"

namespace inktex::workers {

namespace {

struct Close {
    void operator()(inktex_recognizer* r) const { inktex_close(r); }
};

// The function-local static is built at first use and closes the recogniser at normal process
// exit.
std::unique_ptr<inktex_recognizer, Close>& recognizer() {
    static std::unique_ptr<inktex_recognizer, Close> instance;
    return instance;
}

}  // namespace

bool load_library(const std::string& dictionary, const std::string& model, std::string* why) {
    char error[1024] = "";
    inktex_recognizer* opened = inktex_open(dictionary.c_str(), model.c_str(), error, sizeof error);
    if (opened == nullptr) {
        if (why != nullptr) *why = error;
        return false;
    }
    // Reached only once the new recogniser is open: reset then closes the old one, while a failed
    // load leaves the old one in service.
    recognizer().reset(opened);
    return true;
}

LibraryAnswer call_library(const std::vector<InkPoint>& records) {
    const auto start = std::chrono::steady_clock::now();
    const inktex_alternative* readings = nullptr;
    int32_t count = 0;
    const inktex_status status =
        recognizer() ? inktex_recognize(recognizer().get(), records.data(), static_cast<int32_t>(records.size()),
                                        static_cast<int32_t>(kMaxAlternatives), INKTEX_FORMAT_TOKENS,
                                        &readings, &count)
                     : INKTEX_DATA_ERROR;
    LibraryAnswer answer;
    answer.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status != INKTEX_OK || count < 1) {
        // A busy recogniser counts as a refused call and gets the data error text; other statuses
        // keep their own.
        answer.text = status == INKTEX_BUSY ? INKTEX_TEXT_DATA_ERROR : inktex_status_text(status);
        return answer;
    }
    answer.text = readings[0].latex;
    // An answer without a probability is not among the network's readings: the others follow.
    for (int32_t i = readings[0].probability < 0.0 ? 1 : 0; i < count; ++i) {
        // With probabilities -1, 0.7 and 0.2 the loop starts at 1 and keeps the last two; with 0.7
        // and 0.2 it starts at 0 and keeps both.
        answer.alternatives.push_back({readings[i].latex, readings[i].probability});
    }
    const inktex_symbol* symbols = nullptr;
    int32_t symbol_count = 0;
    // A failure here costs only the symbols; the text and alternatives already copied stand.
    if (inktex_symbols(recognizer().get(), &symbols, &symbol_count) == INKTEX_OK) {
        for (int32_t i = 0; i < symbol_count; ++i) {
            const inktex_symbol& s = symbols[i];
            SymbolReading symbol{s.index, s.latex, s.probability, {s.strokes, s.strokes + s.stroke_count}, {}};
            for (int32_t j = 0; j < s.candidate_count; ++j) {
                symbol.candidates.push_back({s.candidates[j].latex, s.candidates[j].probability});
            }
            answer.symbols.push_back(std::move(symbol));
        }
    }
    return answer;
}

}  // namespace inktex::workers
