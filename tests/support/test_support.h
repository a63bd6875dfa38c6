#pragma once
// Small fixtures shared by the test suites.

#include <string>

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

// Path of a file of the shared CROHME data (relative to its top folder).
std::string crohme_path(const std::string& relative);

}  // namespace inktex::testing
