#pragma once
// Recognising many input files for `recognize` and `eval`: one after another with the library
// of this process, or several at once in worker processes. Either way the results come back
// in input order, so the output does not depend on how many ran at once.

#include <functional>
#include <vector>

#include "tools/host.h"
#include "tools/inputs.h"
#include "tools/progress.h"
#include "workers/worker_pool.h"

namespace inktex::tool {

// What --jobs asks for: `jobs`, or with 0 one per processor this process may run on.
int resolved_jobs(int jobs);

// Recognises every file and calls `use` with each result, in the order of `files`, on the
// calling thread. Without a pool the library of this process (loaded by the caller) does it,
// one file after another; with one, the files are read and converted here and recognised by
// as many workers as the pool has, at once. `progress` steps once per file recognised.
void recognize_files(const std::vector<InputFile>& files, workers::WorkerPool* pool,
                     Progress& progress,
                     const std::function<void(const InputFile&, const Recognition&)>& use);

}  // namespace inktex::tool
