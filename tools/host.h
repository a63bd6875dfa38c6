#pragma once
// The tool as a host of the library: the same code as the shared library's, linked in, called
// through the same init and m_inference, so that it can also read the alternatives of each
// answer, which the export table cannot carry.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inference/alternative.h"
#include "inktex.h"

namespace inktex::tool {

struct NetworkFiles {
    std::string model;
    std::string dictionary;
};

// The network shipped with the project: share/inktex/models beside the installed tool, then
// the source tree's models/ only for a tool run from its build folder. Every folder tried is
// appended to `looked_in`.
std::optional<NetworkFiles> find_default_network(std::vector<std::string>& looked_in);

// The built page (a folder with index.html), looked for the same way: share/inktex/web, then
// the source tree's web/dist only from the build folder.
std::optional<std::string> find_default_web_dir(std::vector<std::string>& looked_in);

// Opens this process's recogniser on the files (printing nothing); false with `why` naming the
// file and the reason when it cannot.
bool load_network(const NetworkFiles& files, std::string* why = nullptr);

// kFailed: no answer at all, from a worker process that ended during the recognition.
enum class Status { kOk, kTooLittle, kTooFast, kDataError, kUnreadable, kFailed };

// "ok", "too_little", "too_fast", "data_error", "unreadable", "failed".
const char* status_name(Status status);

struct Recognition {
    Status status = Status::kOk;
    std::string latex;    // only for kOk
    std::string message;  // the library's diagnostic text, or why the file could not be read
    double milliseconds = 0.0;  // time spent in m_inference
    std::optional<std::string> truth;
    std::vector<Alternative> alternatives;  // the library's, best first; only for kOk
    std::vector<SymbolReading> symbols;     // the answer's, likewise
};

// The recognition for the library's answer, the time spent in m_inference and the answer's
// alternatives and symbols.
Recognition recognition_of(const std::string& answer, double milliseconds,
                           std::vector<Alternative> alternatives = {},
                           std::vector<SymbolReading> symbols = {});

// Recognises records already converted, with the library of this process.
Recognition recognize_records(const std::vector<InkPoint>& records);

using Recognizer = std::function<Recognition(const std::vector<InkPoint>&)>;

// Reads the file (or standard input for "-"), converts it with the ink reader's resolution
// rule and recognises it.
Recognition recognize_file(const std::string& path,
                           const Recognizer& recognize = Recognizer(recognize_records));

}  // namespace inktex::tool
