/*
 * Turns command-line arguments into a list of input files and reads the ink of one of them.
 * Folders are expanded when the list is made, but contents are read only later, one path at a
 * time, so a malformed file does not stop the collection. The path "-" passes through both steps
 * unchanged and selects standard input.
 */
#include "tools/inputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace inktex::tool {

namespace {

// Ignores the case of the ending, so "A.INKML" counts. The lambda takes unsigned char because
// std::tolower is undefined for negative values.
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
        if (argument == kStandardInput) {
            files.push_back({argument, argument});
            continue;
        }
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
            // Directory iteration has no specified order; sorting makes the output order
            // repeatable within each argument.
            std::sort(found.begin(), found.end());
            for (const std::filesystem::path& file : found) {
                files.push_back({file.string(), file.parent_path().string()});
            }
        } else if (std::filesystem::exists(path, error)) {
            // A bare "a.inkml" has an empty parent and is filed under ".", while "set/a.inkml" is
            // filed under "set".
            files.push_back({argument, path.parent_path().empty() ? "." : path.parent_path().string()});
        } else {
            missing.push_back(argument);
        }
    }
    return files;
}

ink::Ink read_ink_input(const std::string& path) {
    if (path != kStandardInput) return ink::read_ink_file(path);
    // The same bound as a file, one byte over it to tell that it was passed.
    std::string text;
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        text.append(buffer, got);
        // Checked after each block, so the text passes the limit by at most one buffer, 65536
        // bytes, before the read is abandoned.
        if (text.size() > ink::kMaxInkFileBytes) {
            throw ink::InkError(path + ": larger than " +
                                std::to_string(ink::kMaxInkFileBytes >> 20) + " MiB");
        }
    }
    if (std::ferror(stdin)) throw ink::InkError(path + ": read error");
    std::size_t first = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) first = 3;  // a UTF-8 byte order mark
    // Skips leading white space after the optional mark; input of nothing else gives npos and is
    // reported as empty.
    first = text.find_first_not_of(" \t\r\n", first);
    if (first == std::string::npos) throw ink::InkError(path + ": empty input");
    if (text[first] == '<') return ink::parse_inkml(text, path);
    if (text[first] == '{') return ink::parse_json(text, path);
    throw ink::InkError(path + ": neither InkML (<...) nor JSON ink ({...})");
}

}  // namespace inktex::tool
