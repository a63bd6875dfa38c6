/*
 * Wraps the library's two entry points, turning its status code into a bool and its reused buffers
 * into an answer the caller owns.
 */
#include "workers/library_call.h"

#include <chrono>
#include <cstdint>

#include "api/library.h"

namespace inktex::workers {

bool load_library(const std::string& dictionary, const std::string& model) {
    return inktex::init(dictionary.c_str(), model.c_str()) == 1;
}

LibraryAnswer call_library(const std::vector<InkPoint>& records) {
    const auto start = std::chrono::steady_clock::now();
    const char* text = inktex::m_inference(records.data(), static_cast<int32_t>(records.size()));
    // The text and the alternatives live in buffers that the next call reuses.
    LibraryAnswer answer{text != nullptr ? text : "data error", 0.0, {}};
    // Read after the text is copied and before the alternatives are fetched, so the time covers
    // only the former.
    answer.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    answer.alternatives = inktex::last_alternatives();
    return answer;
}

}  // namespace inktex::workers
