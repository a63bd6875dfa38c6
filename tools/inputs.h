#pragma once
// Command-line inputs: files, and folders searched for ink files.

#include <string>
#include <vector>

namespace inktex::tool {

struct InputFile {
    std::string path;
    std::string folder;  // the folder it was found in, for per-folder figures
};

// Each argument is an ink file (taken whatever its ending) or a folder, searched recursively
// for .inkml and .json files, in sorted order. An argument that does not exist goes to
// `missing`.
std::vector<InputFile> collect_inputs(const std::vector<std::string>& arguments,
                                      std::vector<std::string>& missing);

}  // namespace inktex::tool
