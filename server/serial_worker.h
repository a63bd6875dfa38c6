#pragma once
// One thread (or a fixed number of them) that takes jobs in the order they were queued, from a
// bounded queue. The library keeps one global state and must never be entered by two threads
// at once: every call into it goes through a worker of one thread. With worker processes
// (--jobs), a worker of as many threads as processes hands each job to one of them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace inktex::server {

class SerialWorker {
public:
    // `capacity` jobs may wait while `threads` run.
    explicit SerialWorker(std::size_t capacity, std::size_t threads = 1)
        : capacity_(capacity) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }

    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs the jobs already queued, so that nobody waits forever on a future, then stops.
    ~SerialWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Queues `job`; an empty optional when the queue is full or the worker is stopping. An
    // exception thrown by the job reaches whoever gets the future.
    template <class Job>
    std::optional<std::future<std::invoke_result_t<Job&>>> try_submit(Job job) {
        using Result = std::invoke_result_t<Job&>;
        // std::function needs a copyable callable; the task itself is move-only.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> future = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A job queued while a thread is idle does not wait, even before that thread has
            // woken: a burst that finds threads idle must not be refused.
            if (stopping_ || queue_.size() >= capacity_ + idle_locked()) return std::nullopt;
            queue_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return future;
    }

    // Jobs waiting, not counting those running or about to be taken by an idle thread.
    std::size_t waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_locked();
    }

    // Whether the worker has run out of jobs by `until` (a job cannot be interrupted: the
    // caller decides what to do when it has not).
    bool idle_by(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_until(lock, until, [this] { return queue_.empty() && running_ == 0; });
    }

private:
    std::size_t idle_locked() const { return threads_.size() - running_; }
    std::size_t waiting_locked() const {
        return queue_.size() - std::min(queue_.size(), idle_locked());
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping, and nothing left to answer
                job = std::move(queue_.front());
                queue_.pop_front();
                ++running_;
            }
            job();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
            }
            idle_.notify_all();
        }
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;  // last: they start once everything above exists
};

}  // namespace inktex::server
