#pragma once
// One call of the library in this process, as the tool, the server and a worker process make
// it: the answer copied before anything can call the library again, and the time it took.

#include <string>
#include <vector>

#include "inktex.h"

namespace inktex::workers {

struct LibraryAnswer {
    std::string text;  // m_inference's answer ("data error" for a null one)
    double milliseconds = 0.0;
};

LibraryAnswer call_library(const std::vector<InkPoint>& records);

}  // namespace inktex::workers
