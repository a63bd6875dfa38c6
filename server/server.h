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
    // Recognitions at once. 1: on the one library thread of this process. More: each in a
    // worker process of its own (`worker` starts one), this process never loading the network.
    std::size_t jobs = 1;
    workers::WorkerCommand worker;
    // Requests waiting for the library thread (or for a worker process), beyond those being
    // worked on; more are answered 503 with Retry-After.
    std::size_t queue_capacity = 16;
    // A request that has no answer from the library thread this long after it was queued is
    // answered 503, whatever that thread is doing, and is dropped unrecognised if it has not
    // started: with a slow network a full queue would otherwise keep clients waiting for a
    // minute.
    std::chrono::milliseconds max_queue_wait{10000};
    // On stop, requests in flight still get this long for their answer (then 503); the server
    // then ends even if the library thread is still in a recognition.
    std::chrono::milliseconds shutdown_grace{3000};
    // Connection threads; they mostly wait on the library thread, so they are cheap.
    std::size_t http_threads = 64;
    // A request's line, headers and body must all arrive within this, however steadily the
    // bytes trickle in; a slower client is cut off.
    std::chrono::milliseconds request_deadline{10000};
    // Connections one client address may hold at once; beyond them it is answered 503. Each
    // holds a connection thread, so this keeps one client from taking them all; a browser
    // opens at most six to one server.
    std::size_t max_connections_per_client = 8;
    FeatureRenderer render_features;  // empty: /api/features answers 501
};

// Binds the address, then loads the dictionary and the network, prints the address on standard
// output once it is listening and serves until SIGINT or SIGTERM. Returns 0 after a clean stop,
// 1 when the address cannot be bound or the model does not load (after printing why on
// standard error).
int run_server(const ServerOptions& options);

}  // namespace inktex::server
