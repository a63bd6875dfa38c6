/*
 * Gives the tests their surroundings: temporary files, small TorchScript networks with predictable
 * answers, a look at child processes, and a way to run commands. Everything written goes through
 * temp_path into one folder per process, which is removed at exit. The width networks and
 * write_width_dictionary belong together, since the indices that the former answer are the ones
 * the latter lists. run_command and the process helpers get their text back through read_file.
 */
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
        // The overload with an error code reports a failed removal instead of throwing. An
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& temp_dir() {
    static const TempDir dir = [] {
        // mkdtemp replaces the six X characters in place, so the string must be writable and end
        // with them.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "inktex-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // The returned object is built directly in the static. A temporary copy would delete the
        // new folder in its destructor.
        return TempDir{std::filesystem::path(pattern)};
    }();
    return dir.path;
}

}  // namespace

// Only makes a name and leaves creating the file to the caller. The counter is atomic, so threads
// get different names: f0.pt, then f1.out.
std::string temp_path(const std::string& suffix) {
    static std::atomic<int> counter{0};
    return (temp_dir() / ("f" + std::to_string(counter++) + suffix)).string();
}

std::string write_temp_file(const std::string& content, const std::string& suffix) {
    const std::string path = temp_path(suffix);
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Also catches a path that could not be opened, because the stream stays in its failed state
    // through the insertion above.
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

// The source must define forward and is indented as in Python. It is compiled here, so a mistake
// in it throws before a file is saved.
std::string write_test_network(const std::string& torchscript_source) {
    torch::jit::Module module("TestNetwork");
    module.define(torchscript_source);
    const std::string path = temp_path(".pt");
    module.save(path);
    return path;
}

// The answer ignores the input: "3, 5" returns the indices 3 and 5 for any x.
std::string write_fixed_index_network(const std::string& comma_separated_indices) {
    return write_test_network(
        "def forward(self, x):\n"
        "    return ([torch.tensor([" + comma_separated_indices + "])], [torch.ones(1)])\n");
}

std::string write_width_dictionary() {
    // Digit d has index d + 1, so 0 is 1 and 9 is 10, followed by w at 11 and = at 12. Index 0 is
    // left out; the width networks put it at the end of their answers.
    std::string text = "w\t11\n=\t12\n";
    for (int digit = 0; digit <= 9; ++digit) {
        text += std::to_string(digit) + "\t" + std::to_string(digit + 1) + "\n";
    }
    return write_temp_file(text);
}

// Answers the width of its input as text. For width 320 the loop puts 1, then 3, then 4 in front
// of the final 0, so the answer is 11, 12, 4, 3, 1, 0, which the width dictionary reads as
// "w=320". busy_steps sets how much work is done first. A positive spin_from_width raises that to
// 150000 steps for inputs at least that wide; 0 or less turns this off.
std::string write_width_network(int busy_steps, int spin_from_width) {
    return write_test_network(
        "def forward(self, x):\n"
        "    w = x.size(3)\n"
        "    steps = " + std::to_string(busy_steps) + "\n"
        "    spin_from = " + std::to_string(spin_from_width) + "\n"
        "    if spin_from > 0 and w >= spin_from:\n"
        "        steps = 150000\n"
        // A product of two of these is itself again: no growth, no denormals; it is read below
        // so that the compiler keeps the loop.
        "    a = torch.ones(256, 256) / 256.0\n"
        "    for i in range(steps):\n"
        "        a = torch.mm(a, a)\n"
        "    if float(a[0][0]) < 0.0:\n"
        "        w = 0\n"
        "    digits = [0]\n"
        "    while w > 0:\n"
        "        digits.insert(0, w % 10 + 1)\n"
        "        w = w // 10\n"
        "    return ([torch.tensor([11, 12] + digits)], [torch.ones(1)])\n");
}

std::string write_width_alternatives_network() {
    return write_test_network(
        "def forward(self, x):\n"
        "    w = x.size(3)\n"
        "    d = float(w % 7) / 100.0\n"
        "    digits = [0]\n"
        "    while w > 0:\n"
        "        digits.insert(0, w % 10 + 1)\n"
        "        w = w // 10\n"
        // Rows of one length, each ending with 0: digits already does.
        "    answer = [11, 12] + digits\n"
        "    alone = digits + [0, 0]\n"
        "    letter = [11] + [0 for _ in digits] + [0]\n"
        "    rows = torch.tensor([answer, alone, letter])\n"
        "    p = torch.tensor([0.5 - d, 0.25 + d, 0.125])\n"
        "    return ([torch.tensor(answer)], [torch.ones(len(answer)), rows, p])\n");
}

std::string wide_ink_json() {
    // Thirty small zigzags in a row: a map of thousands of columns, cropped to its first 1000.
    std::string strokes;
    // Strokes start 80 apart and are 33 wide, so a gap of 47 separates them. The last point is at
    // x = 29 * 80 + 33 = 2353, while y runs from 0 to 40 and falls back after five points.
    for (int s = 0; s < 30; ++s) {
        std::string stroke;
        for (int i = 0; i < 12; ++i) {
            stroke += (i ? ", [" : "[") + std::to_string(s * 80 + i * 3) + ", " +
                      std::to_string((i % 5) * 10) + "]";
        }
        strokes += (s ? ", [" : "[") + stroke + "]";
    }
    return "{\"strokes\": [" + strokes + "]}";
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The search runs from the end because the name itself may hold a closing parenthesis. After
    // it, field 0 is the state and field 1 the parent's id.
    const std::size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    // A process that is gone reads as empty text, and the caller gets an empty list.
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(stat.substr(name_end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

}  // namespace

// Finds direct children only. One that has ended but has not been waited for is still listed in
// /proc and is counted too.
std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self", on which stol would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::vector<std::string> fields = stat_fields(pid);
        // The process may end between the listing and the reading of its stat file, which leaves
        // no fields.
        if (fields.size() > 1 && fields[1] == std::to_string(parent)) children.push_back(pid);
    }
    return children;
}

// Returns the state letter, such as 'Z' for a process that has ended but was not waited for, or a
// null character when there is no such process.
char process_state(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0].empty() ? '\0' : fields[0][0];
}

// A file that cannot be opened gives an empty string, just as an empty file does; stat_fields
// relies on that. Reading to the end rather than by size matters for /proc, whose files report a
// size of 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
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
    // Input comes from /dev/null, so a program that reads it sees the end at once instead of
    // waiting for the terminal.
    command += " >" + shell_quoted(out) + " 2>" + shell_quoted(err) + " </dev/null";
    const int status = std::system(command.c_str());
    // -1 stands for anything but a normal exit, including a shell that could not be started. Both
    // files are complete by now, because system returns after the command has finished.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

std::string crohme_dir() {
    const char* configured = std::getenv("INKTEX_CROHME_DIR");
    // A variable that is set but empty counts as unset.
    if (configured != nullptr && *configured != '\0') return configured;
    // lexically_normal removes the ".." by text alone, so the folder need not exist:
    // /a/b/../shared becomes /a/shared.
    return (std::filesystem::path(INKTEX_SOURCE_DIR) / ".." / "shared" / "data" / "crohme")
        .lexically_normal()
        .string();
}

std::string crohme_path(const std::string& relative) {
    return (std::filesystem::path(crohme_dir()) / relative).string();
}

// These samples lie in the source tree, so tests that use them do not depend on INKTEX_CROHME_DIR.
std::string source_sample(const std::string& file) {
    return (std::filesystem::path(INKTEX_SOURCE_DIR) / "tests" / "data" / "sources" / file).string();
}

}  // namespace inktex::testing
