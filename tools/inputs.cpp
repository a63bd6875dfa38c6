#include "tools/inputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace inktex::tool {

namespace {

bool is_ink_file(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".inkml" || ext == ".json";
}

}  // namespace

std::vector<InputFile> collect_inputs(const std::vector<std::string>& arguments,
                                      std::vector<std::string>& missing) {
    std::vector<InputFile> files;
    for (const std::string& argument : arguments) {
        const std::filesystem::path path(argument);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> found;
            for (auto it = std::filesystem::recursive_directory_iterator(
                     path, std::filesystem::directory_options::skip_permission_denied, error);
                 !error && it != std::filesystem::recursive_directory_iterator();
                 it.increment(error)) {
                if (it->is_regular_file(error) && is_ink_file(it->path())) found.push_back(it->path());
            }
            std::sort(found.begin(), found.end());
            for (const std::filesystem::path& file : found) {
                files.push_back({file.string(), file.parent_path().string()});
            }
        } else if (std::filesystem::exists(path, error)) {
            files.push_back({argument, path.parent_path().empty() ? "." : path.parent_path().string()});
        } else {
            missing.push_back(argument);
        }
    }
    return files;
}

}  // namespace inktex::tool
