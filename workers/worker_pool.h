#pragma once
// Worker processes for recognising several requests at once. The library keeps one state per
// process, so each worker is a process of its own: the tool's executable started again with
// its hidden `worker` command, which loads the network once and then answers requests.
//
// Workers are started with fork and an immediate execv (never a fork that goes on running
// the parent's code: LibTorch's threads do not survive it), with no shell. A worker ends when
// its parent closes the channel or dies (PR_SET_PDEATHSIG, and end of file as a second line),
// and ignores SIGINT, so that Ctrl+C in a terminal stops the parent, which then stops it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inference/alternative.h"
#include "inktex.h"

namespace inktex::workers {

// An executable and its whole argv (argv[0] first), for execv.
struct WorkerCommand {
    std::string executable;
    std::vector<std::string> argv;
};

// The inktex tool's worker: `inktex worker --model M --dict D --threads T`, its channel on
// kChannelFd. `executable` is the tool (the tool itself passes /proc/self/exe).
WorkerCommand tool_worker_command(const std::string& executable, const std::string& model,
                                  const std::string& dictionary, int threads);

struct WorkerAnswer {
    bool answered = false;
    // The library's answer when answered, else why there is none (a worker process that
    // ended during the recognition, one that could not be started again).
    std::string text;
    double milliseconds = 0.0;  // time spent in m_inference, measured in the worker
    std::vector<Alternative> alternatives;  // the library's, as LibraryAnswer carries them
    std::vector<SymbolReading> symbols;     // likewise
    // No answer within the deadline: the worker was killed and is being replaced.
    bool timed_out = false;
};

struct PoolHealth {
    std::size_t workers = 0;
    // Loaded, running (not stopped by a signal) and idle or within the deadline of the
    // recognition it is in: workers that can answer.
    std::size_t ready = 0;
};

class WorkerPool {
public:
    WorkerPool(WorkerCommand command, std::size_t size);
    // Closes every channel, gives the workers a moment to end, then kills those still running
    // (one can be inside a recognition) and reaps them all.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts every worker at once and waits until each has loaded the network. Empty when all
    // have, else why not; call once, before recognize.
    std::string start();

    // Recognises on an idle worker, waiting for one while all are busy; safe from any thread.
    // A worker that ends during the request fails that request alone, and one that has not
    // answered within `deadline` of being handed the request is killed (SIGKILL reaches a
    // stopped process too) and the request answered timed_out: either way a fresh worker is
    // started in its place at once.
    WorkerAnswer recognize(const std::vector<InkPoint>& records,
                           std::chrono::milliseconds deadline = std::chrono::hours(24));

    // Whether a worker can answer; `deadline` is the one recognitions are given. An idle
    // worker found stopped by a signal (SIGSTOP) is killed and replaced.
    PoolHealth health(std::chrono::milliseconds deadline);

    // Kills every worker now, also those inside a recognition (their requests fail at once),
    // and starts none again: for a parent that will not wait for answers any more. Safe from
    // any thread.
    void stop();

    std::size_t size() const { return workers_.size(); }
    // Process ids of the running workers.
    std::vector<pid_t> pids() const;

private:
    struct Worker {
        pid_t pid = -1;  // -1: not running
        int fd = -1;     // the parent's end of its channel
        bool loaded = false;  // it said it loaded the network
        // When its current recognition began; the epoch while idle.
        std::chrono::steady_clock::time_point busy_since{};
    };

    // fork and exec, on the launcher thread; false with `why` when the process did not start.
    bool spawn(Worker& worker, std::string& why);
    bool await_hello(Worker& worker, std::string& why);
    // Closes the channel, reaps the process (killing it when it does not end by itself
    // within a moment) and says how it ended.
    std::string retire(Worker& worker, bool kill_at_once);
    WorkerAnswer exchange(Worker& worker, const std::vector<InkPoint>& records,
                          std::chrono::steady_clock::time_point until);
    // Starts a worker in place of one that ended, then makes it idle again.
    void replacer_loop();
    WorkerAnswer lost(Worker& worker, const std::string& what, bool kill_at_once);
    void launcher_loop();

    const WorkerCommand command_;
    std::vector<Worker> workers_;

    mutable std::mutex mutex_;  // guards idle_, stopped_, replacing_ and the workers' states
    std::condition_variable idle_changed_;
    std::vector<std::size_t> idle_;
    bool stopped_ = false;
    std::deque<std::size_t> replacing_;
    bool replacer_stopping_ = false;
    std::condition_variable replace_wake_;

    // PR_SET_PDEATHSIG fires when the thread that forked a worker ends, not the process: every
    // fork happens on this one thread, which lives as long as the pool.
    std::mutex launch_mutex_;
    std::condition_variable launch_wake_;
    std::deque<std::function<void()>> launches_;
    bool launcher_stopping_ = false;
    std::thread launcher_;  // it and the next start once everything above exists
    std::thread replacer_;
};

}  // namespace inktex::workers
