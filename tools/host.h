#pragma once
// The tool as a host of the shared library: it loads the network through the exported `init`
// and recognises through `m_inference`, exactly as any other program would.

#include <optional>
#include <string>
#include <vector>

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

// `init` with its "load model ok" line kept off standard output, which carries only results.
bool load_network(const NetworkFiles& files);

enum class Status { kOk, kTooLittle, kTooFast, kDataError, kUnreadable };

// "ok", "too_little", "too_fast", "data_error", "unreadable".
const char* status_name(Status status);

struct Recognition {
    Status status = Status::kOk;
    std::string latex;    // only for kOk
    std::string message;  // the library's diagnostic text, or why the file could not be read
    double milliseconds = 0.0;  // time spent in m_inference
    std::optional<std::string> truth;
};

// Reads the file, converts it with the ink reader's resolution rule and recognises it.
Recognition recognize_file(const std::string& path);

// Recognises records already converted.
Recognition recognize_records(const std::vector<InkPoint>& records);

}  // namespace inktex::tool
