/*
 * Finds the data files that belong to the running executable and turns ink files into
 * recognitions. Both searches walk the same ordered folder list, built from the executable's own
 * location, and the first complete folder wins. Recognition reads a file, converts it to records
 * and passes them to a recognizer, either this process's library or one supplied by the caller;
 * recognition_of then sorts the answer text into LaTeX or a diagnostic. The library must be loaded
 * before the default recognizer is used.
 */
#include "tools/host.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ink/ink.h"
#include "tools/inputs.h"
#include "workers/library_call.h"

namespace inktex::tool {

namespace {

constexpr const char* kModelFile = "inktex.pt";
constexpr const char* kDictionaryFile = "inktex.dict";

std::filesystem::path executable_folder() {
    std::error_code error;
    // A link that cannot be read gives an empty path instead of an exception; data_folders then
    // returns no folders and both searches find nothing.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

// The compile-time source-tree folders are only for the tool in its own build folder: an
// installed or copied tool must never pick up a tree it did not come with.
bool runs_from_build_folder(const std::filesystem::path& exe) {
    std::error_code error;
    // Compares the folders themselves and not their spelling, so a path through a symbolic link
    // still matches. With the error argument, a build folder that no longer exists gives false
    // instead of throwing.
    return !exe.empty() && std::filesystem::equivalent(exe, INKTEX_BUILD_TOOL_DIR, error);
}

// <prefix>/share/inktex/<what> beside <prefix>/bin/inktex, then the source tree's folder for
// a tool run from its build folder.
std::vector<std::filesystem::path> data_folders(const char* what, const char* source_folder) {
    std::vector<std::filesystem::path> folders;
    const std::filesystem::path exe = executable_folder();
    if (!exe.empty()) folders.push_back(exe / INKTEX_DATA_FROM_BIN / what);
    if (runs_from_build_folder(exe)) folders.emplace_back(source_folder);
    return folders;
}

}  // namespace

std::optional<NetworkFiles> find_default_network(std::vector<std::string>& looked_in) {
    const std::vector<std::filesystem::path> folders = data_folders("models", INKTEX_SOURCE_MODELS_DIR);
    for (const std::filesystem::path& folder : folders) {
        looked_in.push_back(folder.lexically_normal().string());
        const std::filesystem::path model = (folder / kModelFile).lexically_normal();
        const std::filesystem::path dictionary = (folder / kDictionaryFile).lexically_normal();
        // Both files must be in the same folder: one holding only the model is passed over, so a
        // model is never paired with a dictionary from elsewhere.
        if (std::filesystem::is_regular_file(model) &&
            std::filesystem::is_regular_file(dictionary)) {
            return NetworkFiles{model.string(), dictionary.string()};
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_default_web_dir(std::vector<std::string>& looked_in) {
    for (const std::filesystem::path& folder : data_folders("web", INKTEX_SOURCE_WEB_DIR)) {
        looked_in.push_back(folder.lexically_normal().string());
        std::error_code ignored;
        if (std::filesystem::is_regular_file(folder / "index.html", ignored)) {
            return folder.lexically_normal().string();
        }
    }
    return std::nullopt;
}

bool load_network(const NetworkFiles& files, std::string* why) {
    return workers::load_library(files.dictionary, files.model, why);
}

const char* status_name(Status status) {
    switch (status) {
        case Status::kOk: return "ok";
        case Status::kTooLittle: return "too_little";
        case Status::kTooFast: return "too_fast";
        case Status::kDataError: return "data_error";
        case Status::kUnreadable: return "unreadable";
        case Status::kFailed: return "failed";
    }
    // Reached only by a value outside the enumeration; with no default label, compilers can warn
    // when a new status lacks a case.
    return "unknown";
}

// The match is exact and the status starts as kOk, so any other text, even an empty one, counts as
// LaTeX. "Too Fast" gives kTooFast with that text as message, an empty latex and the alternatives
// and symbols dropped; the time is kept either way.
Recognition recognition_of(const std::string& answer, double milliseconds,
                           std::vector<Alternative> alternatives,
                           std::vector<SymbolReading> symbols) {
    Recognition result;
    result.milliseconds = milliseconds;
    // The diagnostic texts are the library's fixed answers, never LaTeX.
    if (answer == "Too Little") {
        result.status = Status::kTooLittle;
    } else if (answer == "Too Fast") {
        result.status = Status::kTooFast;
    } else if (answer == "data error") {
        result.status = Status::kDataError;
    }
    if (result.status == Status::kOk) {
        result.latex = answer;
        result.alternatives = std::move(alternatives);
        result.symbols = std::move(symbols);
    } else {
        result.message = answer;
    }
    return result;
}

Recognition recognize_records(const std::vector<InkPoint>& records) {
    workers::LibraryAnswer answer = workers::call_library(records);
    return recognition_of(answer.text, answer.milliseconds, std::move(answer.alternatives),
                          std::move(answer.symbols));
}

Recognition recognize_file(const std::string& path, const Recognizer& recognize) {
    ink::Ink ink;
    // Only reading is covered, and only for InkError: such a file gets kUnreadable without calling
    // the recognizer. Exceptions from conversion or recognition pass on to the caller.
    try {
        ink = read_ink_input(path);
    } catch (const ink::InkError& e) {
        Recognition failed;
        failed.status = Status::kUnreadable;
        failed.message = e.what();
        return failed;
    }
    std::vector<InkPoint> records = ink::to_records(ink);
    Recognition result = recognize(records);
    // Attached whatever the status, so a diagnostic or failed answer still carries the truth it
    // can be scored against.
    result.truth = std::move(ink.truth);
    return result;
}

}  // namespace inktex::tool
