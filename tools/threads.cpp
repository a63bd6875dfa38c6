#include "tools/threads.h"

#include <ATen/Parallel.h>

namespace inktex::tool {

int default_thread_count() { return 1; }

void use_threads(int count) {
    // at::set_num_threads sets OpenMP's count for this thread and records it for the others:
    // LibTorch applies it to any thread (the server's library thread) at its first parallel
    // region, and OpenBLAS follows OpenMP's count of the calling thread.
    at::set_num_threads(count);
    // Only possible before any inter-op work; the tool calls this before loading a network.
    at::set_num_interop_threads(count);
}

}  // namespace inktex::tool
