#pragma once
// The server itself, without process concerns (signals, printing), so that tests can run it on
// a free port inside their own process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include <httplib.h>

#include "inference/alternative.h"
#include "inktex.h"
#include "server/guarded_http.h"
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
};

// The result for the library's answer, the time it took and the answer's alternatives.
RecognitionResult result_of(std::string answer, double milliseconds,
                            std::vector<Alternative> alternatives = {});

// Calls the library once and copies its answer before anything can call it again. Must run on
// the thread that owns the library.
RecognitionResult recognize_records(const std::vector<InkPoint>& records);

// answer_json of the result, with at most `nbest` alternatives.
std::string result_json(const RecognitionResult& result, std::size_t nbest = 1);

class RecognitionServer {
public:
    explicit RecognitionServer(ServerOptions options);
    // Ends the worker processes at once, also one inside a recognition: nobody waits for its
    // answer any more, and the threads waiting on it must not hold up the end.
    ~RecognitionServer();
    RecognitionServer(const RecognitionServer&) = delete;
    RecognitionServer& operator=(const RecognitionServer&) = delete;

    // Runs the library's init on the library thread, or with jobs above 1 starts the worker
    // processes, each of which loads the network (this process then never does). Throws
    // StartError.
    void load_model();
    // Binds the listening socket and returns its port (the chosen one when the port is 0).
    // Throws StartError.
    int bind();
    // Answers requests until stop(); returns once every connection thread has finished.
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

private:
    // Runs `job` on one of `queue`'s threads and returns its answer, or nothing when the queue
    // is full or its deadline (or the shutdown grace) passes first; a job that has not started
    // by then is dropped unrun.
    template <class Job>
    std::optional<std::invoke_result_t<Job&>> on_queue(SerialWorker& queue, Job job);
    // The end of the shutdown grace, or the latest time when not stopping.
    std::chrono::steady_clock::time_point grace_end() const;

    void add_routes();
    void answer_recognize(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& body);
    void answer_features(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& body);
    bool waited_too_long(std::chrono::steady_clock::time_point queued_at) const;

    ServerOptions options_;
    // steady_clock nanoseconds when stop() was first called; 0 while serving.
    std::atomic<std::int64_t> stopped_at_{0};
    // Recognitions with jobs of 1, and the feature view always: it runs the feature stages
    // alone, which need no network, so this process's library state is never loaded for it.
    SerialWorker library_thread_;
    // With jobs above 1: the worker processes, and one thread for each that waits on it,
    // destroyed before the pool they use.
    std::unique_ptr<workers::WorkerPool> pool_;
    std::unique_ptr<SerialWorker> pool_threads_;
    GuardedHttpServer http_;  // after the workers: stopped and destroyed before them
};

}  // namespace inktex::server
