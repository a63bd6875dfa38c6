/*
 * Turns a list of input files into recognitions and hands them to a callback in list order. With a
 * pool, sender threads claim indexes from a shared counter and store each result in the slot of
 * that index, while the calling thread empties the slots from the front. One mutex guards the
 * slots and the count of finished files; callback and progress run outside it.
 */
#include "tools/batch.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <sched.h>

namespace inktex::tool {

// A negative count is treated like 0. The affinity mask is asked first, so a process pinned to 4
// of 16 processors gets 4.
int resolved_jobs(int jobs) {
    if (jobs > 0) return jobs;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return CPU_COUNT(&cpus);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

namespace {

Recognition in_worker(workers::WorkerPool& pool, const std::vector<InkPoint>& records) {
    workers::WorkerAnswer answer = pool.recognize(records);
    if (answer.answered) {
        return recognition_of(answer.text, answer.milliseconds, std::move(answer.alternatives),
                              std::move(answer.symbols));
    }
    // An unanswered request bypasses recognition_of, which would take any text but its fixed
    // diagnostics for LaTeX and report kOk.
    Recognition failed;
    failed.status = Status::kFailed;
    failed.message = std::move(answer.text);
    return failed;
}

}  // namespace

void recognize_files(const std::vector<InputFile>& files, workers::WorkerPool* pool,
                     Progress& progress,
                     const std::function<void(const InputFile&, const Recognition&)>& use) {
    if (pool == nullptr) {
        for (const InputFile& file : files) {
            const Recognition r = recognize_file(file.path);
            use(file, r);
            progress.step();
        }
        return;
    }

    // One thread per worker reads, converts and sends the next file; this thread hands the
    // results on in input order as soon as the ones before them are in.
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<Recognition>> results(files.size());
    std::size_t recognised = 0;
    std::atomic<std::size_t> next{0};
    const Recognizer recognize = [pool](const std::vector<InkPoint>& records) {
        return in_worker(*pool, records);
    };
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < pool->size() && i < files.size(); ++i) {
        senders.emplace_back([&] {
            for (std::size_t at; (at = next++) < files.size();) {
                Recognition r;
                // An exception leaving the thread would end the process, so it becomes a kFailed
                // result that fills the slot the calling thread waits for.
                try {
                    r = recognize_file(files[at].path, recognize);
                } catch (const std::exception& e) {
                    r.status = Status::kFailed;
                    r.message = e.what();
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    results[at] = std::move(r);
                    ++recognised;
                }
                finished.notify_one();
            }
        });
    }

    std::size_t stepped = 0;
    for (std::size_t used = 0; used < files.size();) {
        std::optional<Recognition> r;
        std::size_t steps = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Two reasons to wake: a file finished, or the next slot is full already. If file 1
            // finishes before file 0, the first wake only steps progress; file 0 then brings the
            // count to 2, and file 1 is taken without waiting because its slot is full.
            finished.wait(lock, [&] { return recognised > stepped || results[used].has_value(); });
            steps = recognised - stepped;
            stepped = recognised;
            if (results[used]) r = std::move(results[used]);
            results[used].reset();
        }
        for (std::size_t i = 0; i < steps; ++i) progress.step();
        if (r) use(files[used++], *r);
    }
    for (std::thread& sender : senders) sender.join();
}

}  // namespace inktex::tool
