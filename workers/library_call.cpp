#include "workers/library_call.h"

#include <chrono>
#include <cstdint>

namespace inktex::workers {

LibraryAnswer call_library(const std::vector<InkPoint>& records) {
    const auto start = std::chrono::steady_clock::now();
    const char* text = ::m_inference(records.data(), static_cast<int32_t>(records.size()));
    // The text lives in a buffer that the next call reuses.
    LibraryAnswer answer{text != nullptr ? text : "data error", 0.0};
    answer.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return answer;
}

}  // namespace inktex::workers
