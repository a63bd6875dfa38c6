#pragma once
// How many threads LibTorch may use in the tool's process. The library leaves threading to
// its host; the tool, as a host, picks a count that stays fast when the machine is busy.

namespace inktex::tool {

// The count used without --threads.
int default_thread_count();

// Sets LibTorch's intra-op and inter-op pools (and with them OpenMP's and OpenBLAS's) to
// `count` threads. Call once, before the first `init`.
void use_threads(int count);

}  // namespace inktex::tool
