// The handle-based C interface of inktex_recognizer.h: each recogniser is a library state of
// its own, recognised through the same path as m_inference.
#include "inktex_recognizer.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/library.h"
#include "decode/decode.h"

#ifndef INKTEX_LIB_TO_MODELS
#error "INKTEX_LIB_TO_MODELS names the model folder relative to the library's folder"
#endif

// One recogniser behind the opaque handle. The C structs handed out hold bare pointers into this
// object, so they stay good only until the next inktex_recognize that gets past the busy check, or
// until inktex_close.
struct inktex_recognizer {
    inktex::LibraryState state;
    // Per handle, unlike the library-wide flag of m_inference: a call is refused only when another
    // runs on the same recogniser.
    std::atomic<bool> busy{false};
    // `texts` owns the spelled answers, and the `latex` pointers of `alternatives` point into it,
    // entry by entry.
    std::vector<std::string> texts;
    std::vector<inktex_alternative> alternatives;
    // Views of the state's symbols of the last answer, which inktex_symbols hands out.
    std::vector<std::vector<inktex_alternative>> candidates;
    // Point into `candidates` and into `state.symbols`, so all three have to be refilled together.
    std::vector<inktex_symbol> symbol_views;
};

namespace {

namespace fs = std::filesystem;

// A TorchScript archive is a zip file.
constexpr char kZipMagic[] = {'P', 'K', '\x03', '\x04'};

// Cuts the text to fit and ends it with a NUL: with size 5, "network" becomes "netw". A null
// buffer or size 0 means the caller wants no message.
void write_error(char* error, std::size_t size, const std::string& text) {
    if (error == nullptr || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Empty when the file can be read as a regular file, else why not.
std::string unreadable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when it fails to open, and the text for 0 would read as success,
    // so EACCES stands in.
    if (!in.is_open()) return std::strerror(errno != 0 ? errno : EACCES);
    return {};
}

bool starts_as_zip(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[sizeof kZipMagic] = {};
    in.read(head, sizeof head);
    // A file shorter than the four magic bytes gives a short gcount and so counts as no zip.
    return in.gcount() == static_cast<std::streamsize>(sizeof head) &&
           std::memcmp(head, kZipMagic, sizeof head) == 0;
}

// Whether the file reads as a dictionary with at least one entry.
bool reads_as_dictionary(const std::string& path, inktex::SymbolDictionary& dictionary,
                         std::string& why) {
    try {
        inktex::load_dictionary(path, "\t", dictionary);
    } catch (const std::exception& e) {
        why = std::string("not a symbol dictionary: ") + e.what();
        return false;
    }
    // Lines with fewer than two fields are skipped without an error, so a text file of another
    // kind can load cleanly and leave nothing; the empty map is what gives it away.
    if (dictionary.empty()) {
        why = "not a symbol dictionary: no token<TAB>index line";
        return false;
    }
    return true;
}

// LibTorch errors can carry a backtrace over many lines. Without a newline, find gives npos and
// substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

extern "C" {

INKTEX_API const char* inktex_version(void) { return INKTEX_VERSION_STRING; }

INKTEX_API const char* inktex_status_text(inktex_status status) {
    switch (status) {
        case INKTEX_OK:
            return "ok";
        case INKTEX_TOO_LITTLE:
            return INKTEX_TEXT_TOO_LITTLE;
        case INKTEX_TOO_FAST:
            return INKTEX_TEXT_TOO_FAST;
        case INKTEX_DATA_ERROR:
            return INKTEX_TEXT_DATA_ERROR;
        case INKTEX_BUSY:
            return "busy";
    }
    // Reached by values outside the enum, which a C caller can pass; with no default label,
    // compilers can still warn about an enumerator missing above.
    return "unknown status";
}

INKTEX_API const char* inktex_model_dir(void) {
    // Worked out once, on the first call, and kept, a failure included. The string is static, so
    // the returned pointer needs no freeing.
    static const std::string dir = [] {
        Dl_info info{};
        // Asks the loader which file holds this very function, which finds the library wherever it
        // was installed.
        if (dladdr(reinterpret_cast<void*>(&inktex_model_dir), &info) == 0 || info.dli_fname == nullptr) {
            return std::string();
        }
        std::error_code ec;
        // Symbolic links are resolved first, since the relative model folder is counted from the
        // real file. For a library in /opt/a/lib and a relative path of ../share, the result is
        // /opt/a/share.
        const fs::path library = fs::canonical(info.dli_fname, ec);
        if (ec) return std::string();
        return (library.parent_path() / INKTEX_LIB_TO_MODELS).lexically_normal().string();
    }();
    return dir.empty() ? nullptr : dir.c_str();
}

// Checks go from cheap to costly, and the first one to fail writes its message and returns null:
// paths, readability, dictionary, then network. On success the caller owns the handle and gives it
// back through inktex_close.
INKTEX_API inktex_recognizer* inktex_open(const char* dictionary_path, const char* model_path,
                                          char* error, std::size_t error_size) {
    try {
        std::string dictionary;
        std::string model;
        if (dictionary_path == nullptr && model_path == nullptr) {
            const char* dir = inktex_model_dir();
            if (dir == nullptr) {
                write_error(error, error_size, "the installed network's folder cannot be found");
                return nullptr;
            }
            dictionary = (fs::path(dir) / "inktex.dict").string();
            model = (fs::path(dir) / "inktex.pt").string();
        } else if (dictionary_path == nullptr || model_path == nullptr) {
            write_error(error, error_size,
                        std::string(dictionary_path == nullptr ? "the dictionary" : "the network") +
                            " path is null (give both, or neither for the installed network)");
            return nullptr;
        } else {
            dictionary = dictionary_path;
            model = model_path;
        }
        for (const std::string* path : {&dictionary, &model}) {
            const std::string why = unreadable(*path);
            if (!why.empty()) {
                write_error(error, error_size, *path + ": " + why);
                return nullptr;
            }
        }
        const std::string swapped = ": are the dictionary and the network swapped?";
        // Tested before parsing, so that swapped arguments get a message that says so and not a
        // parse error from binary data.
        if (starts_as_zip(dictionary)) {
            write_error(error, error_size, dictionary + ": a network archive, not a symbol dictionary" + swapped);
            return nullptr;
        }
        // Held by a unique_ptr until the end, so each early return below frees the half-filled
        // recogniser. The dictionary loads straight into its state, with no old content to protect
        // as in init.
        auto recognizer = std::make_unique<inktex_recognizer>();
        std::string why;
        if (!reads_as_dictionary(dictionary, recognizer->state.dictionary, why)) {
            write_error(error, error_size, dictionary + ": " + why);
            return nullptr;
        }
        if (!starts_as_zip(model)) {
            // A throwaway map: the file is parsed as a dictionary just to choose the message, and
            // the reason it fails to parse is of no interest.
            inktex::SymbolDictionary probe;
            std::string ignored;
            write_error(error, error_size,
                        model + (reads_as_dictionary(model, probe, ignored)
                                     ? ": a symbol dictionary, not a network" + swapped
                                     : ": not a TorchScript network (not a zip archive)"));
            return nullptr;
        }
        try {
            recognizer->state.model = inktex::load_network(model);
        } catch (const std::exception& e) {
            write_error(error, error_size, model + ": not a TorchScript network: " + first_line(e.what()));
            return nullptr;
        }
        return recognizer.release();
    } catch (const std::exception& e) {
        write_error(error, error_size, std::string("cannot open a recogniser: ") + e.what());
        return nullptr;
    }
}

// Deleting null does nothing. This takes no busy flag, so the host must let running calls on the
// handle end first.
INKTEX_API void inktex_close(inktex_recognizer* recognizer) { delete recognizer; }

INKTEX_API inktex_status inktex_recognize(inktex_recognizer* recognizer, const InkPoint* points,
                                          int32_t count, int32_t nbest, inktex_format format,
                                          const inktex_alternative** alternatives,
                                          int32_t* count_out) {
    // Cleared ahead of every check, so any status but INKTEX_OK leaves the caller with null and 0.
    if (alternatives != nullptr) *alternatives = nullptr;
    if (count_out != nullptr) *count_out = 0;
    if (recognizer == nullptr) return INKTEX_DATA_ERROR;
    if (recognizer->busy.exchange(true, std::memory_order_acquire)) return INKTEX_BUSY;
    // Clears the flag on every way out. It is built only after the exchange has won the flag, so a
    // refused call can't clear the one held by the running call.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false, std::memory_order_release); }
    } release{recognizer->busy};

    inktex::LibraryState& state = recognizer->state;
    // From here the pointers of the previous answer are dead, even if this call fails;
    // inktex_symbols then reports no symbols.
    recognizer->texts.clear();
    recognizer->alternatives.clear();
    recognizer->candidates.clear();
    recognizer->symbol_views.clear();
    const char* answer = inktex::recognize_records(state, points, count);
    // Compares addresses, not texts: the answer points into one of the state's buffers, and which
    // buffer it is tells the outcome.
    if (answer == state.too_little_text.c_str()) return INKTEX_TOO_LITTLE;
    if (answer == state.too_fast_text.c_str()) return INKTEX_TOO_FAST;
    if (answer == state.data_error_text.c_str()) return INKTEX_DATA_ERROR;
    try {
        const auto spelled = [format](const std::string& text) {
            return format == INKTEX_FORMAT_COMPACT ? inktex::compact_latex(text) : text;
        };
        // Counts the answer itself, so 0 or a negative nbest still gives one entry.
        const std::size_t wanted = static_cast<std::size_t>(std::max<int32_t>(1, nbest));
        // The answer first, with its probability when the network's readings hold it; the
        // others by falling probability (merging texts can reorder them).
        std::vector<inktex::Alternative> others;
        // Stays at -1 when none of the network's readings has the text of the answer, which is
        // then still listed first.
        double answer_probability = -1.0;
        for (const inktex::Alternative& a : state.alternatives) {
            if (a.latex == state.result_text) {
                answer_probability = a.probability;
            } else {
                others.push_back(a);
            }
        }
        // Stable, so readings of equal probability keep the order the network's results gave them.
        std::stable_sort(others.begin(), others.end(),
                         [](const auto& a, const auto& b) { return a.probability > b.probability; });
        recognizer->texts.push_back(spelled(state.result_text));
        recognizer->alternatives.push_back({nullptr, answer_probability});
        // With nbest 3 the answer already fills one place, so at most two of the others follow.
        for (const inktex::Alternative& a : others) {
            if (recognizer->texts.size() >= wanted) break;
            recognizer->texts.push_back(spelled(a.latex));
            recognizer->alternatives.push_back({nullptr, a.probability});
        }
        // Pointers are taken only once `texts` has stopped growing: a reallocation moves the
        // strings, and a short string keeps its characters inside the moved object.
        for (std::size_t i = 0; i < recognizer->texts.size(); ++i) {
            recognizer->alternatives[i].latex = recognizer->texts[i].c_str();
        }
        // The symbols keep the network's token spelling whatever `format` says, and their index
        // counts tokens of the uncompacted answer.
        for (const inktex::SymbolReading& symbol : state.symbols) {
            std::vector<inktex_alternative> views;
            for (const inktex::Alternative& c : symbol.candidates) views.push_back({c.latex.c_str(), c.probability});
            recognizer->candidates.push_back(std::move(views));
        }
        // A second pass, after `candidates` is complete. The strings and strokes are not copied
        // but viewed in `state.symbols`, which stays untouched until the next recognition.
        for (std::size_t i = 0; i < state.symbols.size(); ++i) {
            const inktex::SymbolReading& symbol = state.symbols[i];
            recognizer->symbol_views.push_back(
                {symbol.index, symbol.latex.c_str(), symbol.probability, recognizer->candidates[i].data(),
                 static_cast<int32_t>(recognizer->candidates[i].size()), symbol.strokes.data(),
                 static_cast<int32_t>(symbol.strokes.size())});
        }
    } catch (...) {
        // Running out of memory midway could leave entries whose `latex` is still null, so all
        // views are dropped together.
        recognizer->texts.clear();
        recognizer->alternatives.clear();
        recognizer->candidates.clear();
        recognizer->symbol_views.clear();
        return INKTEX_DATA_ERROR;
    }
    if (alternatives != nullptr) *alternatives = recognizer->alternatives.data();
    if (count_out != nullptr) *count_out = static_cast<int32_t>(recognizer->alternatives.size());
    return INKTEX_OK;
}

INKTEX_API inktex_status inktex_symbols(inktex_recognizer* recognizer, const inktex_symbol** symbols,
                                        int32_t* count_out) {
    if (symbols != nullptr) *symbols = nullptr;
    if (count_out != nullptr) *count_out = 0;
    if (recognizer == nullptr) return INKTEX_DATA_ERROR;
    // Takes the same flag as inktex_recognize, which rewrites these views. It guards only this
    // lookup: the pointers handed out are still invalidated by a later recognition.
    if (recognizer->busy.exchange(true, std::memory_order_acquire)) return INKTEX_BUSY;
    if (symbols != nullptr) *symbols = recognizer->symbol_views.data();
    if (count_out != nullptr) *count_out = static_cast<int32_t>(recognizer->symbol_views.size());
    // A plain store is enough here, as nothing since the exchange can throw or return early.
    recognizer->busy.store(false, std::memory_order_release);
    return INKTEX_OK;
}

}  // extern "C"
