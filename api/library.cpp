#include "api/library.h"

#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "api/request_driver.h"
#include "inference/inference.h"

namespace inktex {

namespace {
// Created when the library is loaded, destroyed when it is unloaded.
LibraryState g_state;

std::atomic<bool> g_busy{false};

// The answer to an overlapping call: not a state buffer, which the running call may be writing.
constexpr char kOverlapAnswer[] = "data error";

// Truncation toward zero is defined only for values with a 32-bit integer result.
bool truncates_to_int32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// A directory opens and reads as an empty file, a device never ends and a FIFO blocks the open:
// only regular files are read.
bool is_regular_file(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Holds the busy flag for one call, if no other call holds it.
class CallGuard {
public:
    CallGuard() : owned_(!g_busy.exchange(true, std::memory_order_acquire)) {}
    ~CallGuard() {
        if (owned_) g_busy.store(false, std::memory_order_release);
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    bool owned() const { return owned_; }

private:
    bool owned_;
};
}  // namespace

LibraryState& library_state() { return g_state; }

std::atomic<bool>& library_busy() { return g_busy; }

bool truncate_coordinates(const InkPoint* points, int32_t count, std::vector<int32_t>& coords) {
    coords.reserve(coords.size() + 2 * static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const float x = points[i].x;
        const float y = points[i].y;
        if (!truncates_to_int32(x) || !truncates_to_int32(y)) return false;
        coords.push_back(static_cast<int32_t>(x));
        coords.push_back(static_cast<int32_t>(y));
    }
    return true;
}

int32_t init(const char* dictionary_path, const char* model_path) noexcept {
    if (dictionary_path == nullptr || model_path == nullptr) return 0;
    const CallGuard guard;
    if (!guard.owned()) return 0;
    if (!is_regular_file(dictionary_path) || !is_regular_file(model_path)) return 0;
    try {
        const std::string dictionary_file(dictionary_path);
        const std::string model_file(model_path);
        // Both opens are attempted; the files stay open (shared) while they are read again.
        std::ifstream dictionary_stream(dictionary_file);
        std::ifstream model_stream(model_file, std::ios::binary);
        if (!dictionary_stream.is_open() || !model_stream.is_open()) return 0;

        // Both files are read into copies first: a failed init leaves the dictionary and the
        // network as they were, with no half-merged dictionary and no new tokens for the old
        // network.
        LibraryState& state = library_state();
        SymbolDictionary merged = state.dictionary;
        load_dictionary(dictionary_file, "\t", merged);
        RecognitionModel loaded = load_network(model_file);
        std::fputs("load model ok\n", stdout);
        std::fflush(stdout);
        state.dictionary = std::move(merged);
        state.model = std::move(loaded);
        return 1;
    } catch (...) {
        return 0;
    }
}

const char* m_inference(const InkPoint* points, int32_t count) noexcept {
    const CallGuard guard;
    if (!guard.owned()) return kOverlapAnswer;
    return recognize_records(library_state(), points, count);
}

const char* recognize_records(LibraryState& state, const InkPoint* points, int32_t count) noexcept {
    state.alternatives.clear();
    state.symbols.clear();
    try {
        if (count < kMinimumRecords) {
            state.too_little_text = kTooLittle;
            return state.too_little_text.c_str();
        }
        if (points == nullptr) {
            state.data_error_text = kDataError;
            return state.data_error_text.c_str();
        }
        std::vector<int32_t> coords;
        if (!truncate_coordinates(points, count, coords)) {
            state.data_error_text = kDataError;
            return state.data_error_text.c_str();
        }
        return recognize_trajectory(state, std::move(coords), state.dictionary, state.model);
    } catch (...) {
        // A network that throws, no model loaded, output the decoder cannot read, no memory.
        state.alternatives.clear();
        state.symbols.clear();
        try {
            state.data_error_text = kDataError;
        } catch (...) {
        }
        return state.data_error_text.c_str();
    }
}

// Refused while another call runs, like init and m_inference: two at once would free the token twice.
void release() noexcept {
    const CallGuard guard;
    if (!guard.owned()) return;
    library_state().instance_token.reset();
}

const char* answer_status(const std::string& answer) noexcept {
    if (answer == kTooLittle) return "too_little";
    if (answer == kTooFast) return "too_fast";
    if (answer == kDataError) return "data_error";
    return "ok";
}

}  // namespace inktex
