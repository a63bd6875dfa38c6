#pragma once
// Small fixtures shared by the test suites.

#include <string>
#include <vector>

#include <sys/types.h>

#include "inktex.h"

namespace inktex::testing {

// One record of a request: a position, or a marker when x or y is 65535.
inline InkPoint record(float x, float y) {
    InkPoint p{};
    p.x = x;
    p.y = y;
    return p;
}

// A fresh path under the test's temporary folder; the file is removed at process exit.
std::string temp_path(const std::string& suffix);

// Writes `content` to a fresh temporary file and returns its path.
std::string write_temp_file(const std::string& content, const std::string& suffix = ".txt");

// Builds a TorchScript module whose methods are given as TorchScript source (at least
// `def forward(self, x):`), saves it to a fresh temporary file and returns the path.
std::string write_test_network(const std::string& torchscript_source);

// A network that ignores its input and answers the tuple ([tensor(indices)], [tensor([1.0])]).
std::string write_fixed_index_network(const std::string& comma_separated_indices);

// The dictionary of write_width_network: "w", "=" and the ten digits.
std::string write_width_dictionary();

// A network that answers "w = <digits>" with the width of the feature image it is given, so
// that the answer depends on the ink. Each call first computes `busy_steps` products of two
// 256 x 256 matrices (about half a millisecond each); a call whose image is at least
// `spin_from_width` columns wide (0: none) computes for about a minute, a request that a test
// ends by killing its process.
std::string write_width_network(int busy_steps = 0, int spin_from_width = 0);

// The width network's answer "w = <digits>" with alternatives in forward's second list: the
// answer itself, "<digits>" and "w", with the probabilities 0.5 - d, 0.25 + d and 0.125 for
// d = (width % 7) / 100, so that each ink has alternatives of its own.
std::string write_width_alternatives_network();

// JSON ink whose feature image is 1000 columns wide (cropped from a far wider map), wider than
// that of any bundled sample (at most 744).
std::string wide_ink_json();

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> child_processes(pid_t parent);

// A process's state letter (R, S, Z, ...) from /proc, or 0 when there is no such process.
char process_state(pid_t pid);

// The folder of the whole CROHME sets (train2014/, test2014/): $INKTEX_CROHME_DIR, else
// ../shared/data/crohme beside the source tree. It may be absent: tests that need it skip.
std::string crohme_dir();

// The whole contents of a file ("" when it does not open).
std::string read_file(const std::string& path);

// What a command printed and how it ended; exit_code is -1 when it did not exit normally.
struct CommandRun {
    int exit_code;
    std::string out;
    std::string err;
};

// Runs the program and arguments through the shell, each quoted, with no standard input.
CommandRun run_command(const std::vector<std::string>& program_and_arguments);

// Path of a file of the whole CROHME data (relative to crohme_dir()).
std::string crohme_path(const std::string& relative);

// Path of a CROHME file bundled with the tests (tests/data/sources/), present in every clone.
std::string source_sample(const std::string& file);

}  // namespace inktex::testing
