#pragma once
// The local recognition server behind `inktex serve`: the built web page as static files and a
// small JSON API over the library, for people who want to write into the recogniser.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "ink/ink.h"
#include "workers/worker_pool.h"

namespace inktex::server {

// Bounds on what one request may carry; anything beyond them is refused before it is parsed
// further or reaches the library.
struct RequestLimits {
    std::size_t max_body_bytes = 1 << 20;
    std::size_t max_points = 20000;
    // Page pixels: far more than any screen, far less than the float precision the ink reader
    // needs to keep a sixty-fourth of a symbol.
    double max_abs_coordinate = 1e6;
};

// Renders the ink and its feature channels as a PNG (the picture of `inktex show`).
using FeatureRenderer = std::function<std::string(const ink::Ink&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::string dictionary_path;
    std::string model_path;
    std::string web_dir;  // the built page; empty or missing: the API alone
    // Answered at GET /api/version (the tool's version and the network's identity); empty:
    // that route is not there.
    std::string version_json;
    RequestLimits limits;
    // Recognitions at once, each in a worker process of its own (`worker` starts one), so that
    // one that never returns can be killed; this process never loads the network.
    std::size_t jobs = 1;
    workers::WorkerCommand worker;
    // Requests waiting for a worker process (or for the feature view's library thread),
    // beyond those being worked on; more are answered 503 with Retry-After.
    std::size_t queue_capacity = 16;
    // A request that has no answer from its worker (or thread) this long after it was queued is
    // answered 503, whatever the worker is doing, and is dropped unrecognised if it has not
    // started: with a slow network a full queue would otherwise keep clients waiting for a
    // minute.
    std::chrono::milliseconds max_queue_wait{10000};
    // On stop, requests in flight still get this long for their answer (then 503); the server
    // then ends even if a recognition is still running.
    std::chrono::milliseconds shutdown_grace{3000};
    // A recognition that a worker has not answered this long after it was handed over is
    // answered 503, and the worker is killed and replaced: a network that loops, or a worker
    // stopped by a signal, would otherwise hold its slot for ever.
    std::chrono::milliseconds recognition_deadline{10000};
    // A request's line, headers and body must all arrive within this, however steadily the
    // bytes trickle in; a slower client is cut off.
    std::chrono::milliseconds request_deadline{10000};
    // The request line and header fields, in bytes and in fields: 431 beyond either.
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_header_fields = 100;
    // Connections open at once (an idle one costs a socket and a few kilobytes, no thread),
    // and of one address other than loopback; beyond them 503. Loopback addresses (local
    // programs, a balancer on this machine) share only the first.
    std::size_t max_connections = 2048;
    std::size_t max_connections_per_client = 256;
    FeatureRenderer render_features;  // empty: /api/features answers 501
};

// Binds the address, then loads the dictionary and the network, prints the address on standard
// output once it is listening and serves until SIGINT or SIGTERM. Returns 0 after a clean stop,
// 1 when the address cannot be bound or the model does not load (after printing why on
// standard error).
int run_server(const ServerOptions& options);

}  // namespace inktex::server
