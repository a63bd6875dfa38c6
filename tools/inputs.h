#pragma once
// Command-line inputs: files, folders searched for ink files, and standard input.

#include <string>
#include <vector>

#include "ink/ink.h"

namespace inktex::tool {

// The input argument, path and folder that stand for one ink document on standard input.
inline constexpr const char* kStandardInput = "-";

struct InputFile {
    std::string path;
    std::string folder;  // the folder it was found in, for per-folder figures
};

// Each argument is an ink file (taken whatever its ending), a folder, searched recursively
// for .inkml and .json files, in sorted order, or "-". An argument that does not exist goes
// to `missing`.
std::vector<InputFile> collect_inputs(const std::vector<std::string>& arguments,
                                      std::vector<std::string>& missing);

// The ink of an input: the file, or for "-" standard input read to its end, InkML or JSON by
// its first character (a pipe has no file ending to go by). Throws ink::InkError.
ink::Ink read_ink_input(const std::string& path);

}  // namespace inktex::tool
