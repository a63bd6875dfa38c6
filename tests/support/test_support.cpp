#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <torch/script.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inktex::testing {

namespace {

// Removed when the process exits. The destructor of a function-local static does this; an
// atexit handler registered from inside the initialiser would run after the path is destroyed.
struct TempDir {
    std::filesystem::path path;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& temp_dir() {
    static const TempDir dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "inktex-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return TempDir{std::filesystem::path(pattern)};
    }();
    return dir.path;
}

}  // namespace

std::string temp_path(const std::string& suffix) {
    static std::atomic<int> counter{0};
    return (temp_dir() / ("f" + std::to_string(counter++) + suffix)).string();
}

std::string write_temp_file(const std::string& content, const std::string& suffix) {
    const std::string path = temp_path(suffix);
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

std::string write_test_network(const std::string& torchscript_source) {
    torch::jit::Module module("TestNetwork");
    module.define(torchscript_source);
    const std::string path = temp_path(".pt");
    module.save(path);
    return path;
}

std::string write_fixed_index_network(const std::string& comma_separated_indices) {
    return write_test_network(
        "def forward(self, x):\n"
        "    return ([torch.tensor([" + comma_separated_indices + "])], [torch.ones(1)])\n");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
}  // namespace

CommandRun run_command(const std::vector<std::string>& program_and_arguments) {
    const std::string out = temp_path(".out");
    const std::string err = temp_path(".err");
    std::string command;
    for (const std::string& a : program_and_arguments) {
        command += (command.empty() ? "" : " ") + shell_quoted(a);
    }
    command += " >" + shell_quoted(out) + " 2>" + shell_quoted(err) + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

std::string crohme_dir() {
    const char* configured = std::getenv("INKTEX_CROHME_DIR");
    if (configured != nullptr && *configured != '\0') return configured;
    return (std::filesystem::path(INKTEX_SOURCE_DIR) / ".." / "shared" / "data" / "crohme")
        .lexically_normal()
        .string();
}

std::string crohme_path(const std::string& relative) {
    return (std::filesystem::path(crohme_dir()) / relative).string();
}

std::string source_sample(const std::string& file) {
    return (std::filesystem::path(INKTEX_SOURCE_DIR) / "tests" / "data" / "sources" / file).string();
}

}  // namespace inktex::testing
