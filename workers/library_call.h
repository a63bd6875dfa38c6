#pragma once
// One call of the library in this process, as the tool, the server and a worker process make
// it: through one recogniser of inktex_recognizer.h (its code linked in), the answer and its
// alternatives copied before anything can call it again, and the time it took.

#include <string>
#include <vector>

#include "inference/alternative.h"
#include "inktex.h"

namespace inktex::workers {

struct LibraryAnswer {
    std::string text;  // the answer, or the diagnostic text m_inference gives ("data error" for a refused call)
    double milliseconds = 0.0;
    // The network's readings, best first, the answer first when it is the network's best;
    // empty for a diagnostic or a network that returns none.
    std::vector<Alternative> alternatives;
    std::vector<SymbolReading> symbols;  // the answer's (inktex_symbols); empty like alternatives
};

// Opens this process's recogniser in place of the one before; true when it loaded both files.
// Otherwise `why` (when given) names the file and the reason. Prints nothing.
bool load_library(const std::string& dictionary, const std::string& model, std::string* why = nullptr);

LibraryAnswer call_library(const std::vector<InkPoint>& records);

}  // namespace inktex::workers
