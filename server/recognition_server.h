#pragma once
// The server itself, without process concerns (signals, printing), so that tests can run it on
// a free port inside their own process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "inference/alternative.h"
#include "inktex.h"
#include "server/http_server.h"
#include "server/serial_worker.h"
#include "server/server.h"
#include "workers/worker_pool.h"

namespace inktex::server {

// The server could not start: the model did not load (in this process or in a worker
// process) or the address could not be bound.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RecognitionResult {
    std::string status;  // "ok", "too_little", "too_fast" or "data_error"
    std::string latex;   // the recognised LaTeX when the status is "ok", else empty
    double ms = 0.0;     // time spent in the library
    // Why there is no answer at all (a worker process that ended during the recognition);
    // empty when the library answered.
    std::string failure;
    std::vector<Alternative> alternatives;  // the library's, best first; only for "ok"
    std::vector<SymbolReading> symbols;     // the answer's, likewise
};

// The result for the library's answer, the time it took and the answer's alternatives and
// symbols.
RecognitionResult result_of(std::string answer, double milliseconds,
                            std::vector<Alternative> alternatives = {},
                            std::vector<SymbolReading> symbols = {});

// Calls the library once and copies its answer before anything can call it again. Must run on
// the thread that owns the library.
RecognitionResult recognize_records(const std::vector<InkPoint>& records);

// answer_json of the result, with at most `nbest` alternatives.
std::string result_json(const RecognitionResult& result, std::size_t nbest = 1);

class RecognitionServer : private HttpHandler {
public:
    explicit RecognitionServer(ServerOptions options);
    // Ends the worker processes at once, also one inside a recognition: nobody waits for its
    // answer any more, and the threads waiting on it must not hold up the end.
    ~RecognitionServer() override;
    RecognitionServer(const RecognitionServer&) = delete;
    RecognitionServer& operator=(const RecognitionServer&) = delete;

    // Starts the worker processes, each of which loads the network (this process never
    // does). Throws StartError.
    void load_model();
    // Binds the listening socket and returns its port (the chosen one when the port is 0).
    // Throws StartError.
    int bind();
    // Answers requests until stop(); returns once every connection has ended.
    void serve();
    // Safe from any thread and from a signal handler, also before serve() has started
    // listening. Requests in flight get the shutdown grace for their answer.
    void stop();
    // After serve(): whether the library thread (and the threads that wait on the worker
    // processes) have finished their work within the shutdown grace. When not, the process
    // should end without waiting (no call can be interrupted).
    bool library_idle_within_grace();
    // Requests waiting for the library thread or a worker process, not counting those being
    // worked on.
    std::size_t waiting_requests() const;
    // Process ids of the worker processes running now.
    std::vector<pid_t> worker_pids() const;

private:
    std::optional<HttpResponse> on_header(const HttpRequest& header) override;
    std::variant<HttpResponse, Deferred> on_request(HttpRequest request, Reply reply) override;

    HttpResponse answer_get(const HttpRequest& request);
    std::variant<HttpResponse, Deferred> answer_recognize(const HttpRequest& request, Reply reply);
    std::variant<HttpResponse, Deferred> answer_features(const HttpRequest& request, Reply reply);
    // Runs `job` on one of `queue`'s threads, which answers through `reply`; the answer is
    // deferred until then, or 503 when the queue is full or its deadline passes first. A job
    // that has not started by then is dropped unrun.
    template <class Job>
    std::variant<HttpResponse, Deferred> on_queue(SerialWorker& queue, Reply reply, Job job);
    bool waited_too_long(std::chrono::steady_clock::time_point queued_at) const;
    // The end of the shutdown grace, or the latest time when not stopping.
    std::chrono::steady_clock::time_point grace_end() const;

    ServerOptions options_;
    std::filesystem::path page_root_;  // canonical; empty: no page
    bool loopback_only_ = true;
    // steady_clock nanoseconds when stop() was first called; 0 while serving.
    std::atomic<std::int64_t> stopped_at_{0};
    // First, so that it is destroyed last: the threads below post their answers to its loop.
    std::unique_ptr<HttpServer> http_;
    // The feature view: it runs the feature stages alone, which need no network, so this
    // process's library state is never loaded.
    SerialWorker library_thread_;
    // The worker processes, and one thread for each that waits on it, destroyed before the
    // pool they use.
    std::unique_ptr<workers::WorkerPool> pool_;
    std::unique_ptr<SerialWorker> pool_threads_;
};

}  // namespace inktex::server
