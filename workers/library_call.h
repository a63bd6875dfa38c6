#pragma once
// One call of the library in this process, as the tool, the server and a worker process make
// it: the answer and its alternatives copied before anything can call the library again, and
// the time it took. These hosts link the library's code itself rather than load the shared
// library, so that they can read the alternatives, which the export table does not carry.

#include <string>
#include <vector>

#include "inference/alternative.h"
#include "inktex.h"

namespace inktex::workers {

struct LibraryAnswer {
    std::string text;  // m_inference's answer ("data error" for a null one)
    double milliseconds = 0.0;
    // last_alternatives() after the call: best first, empty unless the network returned them.
    std::vector<Alternative> alternatives;
};

// The library's init; true when it loaded both files (it prints "load model ok" then).
bool load_library(const std::string& dictionary, const std::string& model);

LibraryAnswer call_library(const std::vector<InkPoint>& records);

}  // namespace inktex::workers
