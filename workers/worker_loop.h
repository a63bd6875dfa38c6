#pragma once
// What a worker process runs: it loads the network once, then recognises the requests its
// parent sends on kChannelFd, one at a time, until the parent closes its end.

#include <functional>

namespace inktex::workers {

// `load` loads the network into this process's library state (the tool's load_network).
// Returns the process's exit code: 0 when the parent closed the channel, 1 when the network
// did not load or the parent broke the protocol, 2 when there is no channel (started by hand).
int run_worker(const std::function<bool()>& load);

}  // namespace inktex::workers
