/*
 * Keeps a fixed set of child processes and hands each recognition request to one of them over a
 * socket pair. A request takes a worker's index out of idle_, sends the ink records and reads the
 * reply under one deadline, then gives the index back. If the worker ended meanwhile, the index
 * goes to replacing_ and the replacer thread starts a new process for it. Forks run on the
 * launcher thread, to which spawn hands them as queued functions. While requests are served,
 * whoever took an index out of idle_ uses that worker's channel without a lock; mutex_ covers the
 * queues, process ids and flags that other threads read.
 */
#include "workers/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "workers/channel.h"

namespace inktex::workers {

namespace {

// How long a worker whose channel was closed may take to end before it is killed.
constexpr std::chrono::milliseconds kEndGrace{3000};

// Reads errno as it stands, so it has to run before another call can change it; fork_exec puts the
// saved value back for this reason.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A close-on-exec copy of `fd` numbered above every descriptor the child sets up (0, 1 and
// kChannelFd), so that none of its dup2 calls overwrites another one's source.
int moved_high(int fd) {
    // A failed open or dup passes straight through as -1, so the caller can wrap the call and test
    // only the result.
    if (fd < 0) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, kChannelFd + 7);
    close(fd);
    return high;
}

// Words a waitpid status for an error text: exit code 1 gives "exited with status 1", signal 9
// gives "was killed by signal 9 (SIGKILL)". sigabbrev_np returns the name without its SIG prefix,
// and null for a number it does not know.
std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "was killed by signal " + std::to_string(signal) +
               (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "ended";
}

// Starts the worker; its pid, or -1 with `why`. `parent_fd` receives the parent's end.
pid_t fork_exec(const WorkerCommand& command, int& parent_fd, std::string& why) {
    int ends[2];
    // Both ends are close-on-exec, so a program started elsewhere in the parent does not inherit
    // them. The worker's copy survives because dup2 creates kChannelFd without that flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        why = errno_text("socketpair");
        return -1;
    }
    const int parent_end = ends[0];
    const int child_end = moved_high(ends[1]);
    const int null = moved_high(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (child_end < 0 || null < 0) {
        why = errno_text("descriptors for a worker");
        close(parent_end);
        if (child_end >= 0) close(child_end);
        if (null >= 0) close(null);
        return -1;
    }

    // Everything the child needs is prepared here: between fork and exec it may only make
    // async-signal-safe calls (the parent has other threads, whose locks it would inherit).
    std::vector<char*> argv;
    // The pointers refer to the strings inside `command`, which must stay unchanged until the
    // fork; the child then has its own copy of that memory.
    for (const std::string& argument : command.argv) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const char* executable = command.executable.c_str();
    rlimit files{};
    // Only the fallback loop in the child uses this bound. It is worked out before the fork and
    // capped at 1048576, so that a huge limit does not mean a huge number of close calls; an
    // unlimited or unreadable limit gives 1024.
    const unsigned max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                ? static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                                : 1024u;
    const pid_t parent = getpid();
    sigset_t no_signals;
    sigemptyset(&no_signals);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    Hello exec_failed;
    exec_failed.kind = HelloKind::kExecFailed;

    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent died before the line above
        // dup2 clears close-on-exec on the new descriptor, so 0, 1 and kChannelFd stay open across
        // execv. Standard error is left as inherited, so the worker's messages go where the
        // parent's do.
        if (dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
            dup2(child_end, kChannelFd) < 0) {
            _exit(127);
        }
        // Nothing else of the parent's (its listening socket, other workers' channels) may
        // stay open in the worker.
        if (close_range(kChannelFd + 1, ~0u, 0) != 0) {
            for (unsigned fd = kChannelFd + 1; fd < max_fd; ++fd) close(static_cast<int>(fd));
        }
        // Ctrl+C reaches the whole foreground group: the parent decides when a worker stops.
        sigaction(SIGINT, &ignore, nullptr);
        // The signal mask survives both fork and execv. Without this the worker would keep
        // blocking whatever the launcher thread blocks.
        sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        execv(executable, argv.data());
        // Reached only when execv failed. The errno travels to the parent as an ordinary Hello, so
        // await_hello can say why the program did not run instead of seeing only an end of file.
        exec_failed.error = errno;
        ssize_t ignored = write(kChannelFd, &exec_failed, sizeof(exec_failed));
        (void)ignored;
        _exit(127);
    }
    // The close calls below may overwrite errno, and the fork's own error is the one to report.
    const int fork_errno = errno;
    // The parent must not keep the worker's end: while a copy stayed open here, the worker's death
    // would not show as end of file on parent_end.
    close(child_end);
    close(null);
    if (pid < 0) {
        close(parent_end);
        errno = fork_errno;
        why = errno_text("fork");
        return -1;
    }
    parent_fd = parent_end;
    return pid;
}

// kEnded covers both an orderly end of file and a socket error: in either case the channel is of
// no more use. kTimedOut means that the process may still be running.
enum class Transfer { kDone, kEnded, kTimedOut };

// Waits for `events` on `fd` until `until`; false when the time has passed first.
bool ready_by(int fd, short events, std::chrono::steady_clock::time_point until) {
    for (;;) {
        // The cast drops fractions of a millisecond, so the wait below adds one: with 0.4 ms left
        // the count is 0 and poll waits 1 ms rather than spinning. With 250 ms left it waits 251,
        // and a deadline hours away is waited for in rounds of 60000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        // At most a minute a poll: a far deadline must not overflow the int.
        const int wait = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
        const int n = poll(&p, 1, wait);
        // A hang-up or socket error also makes poll return a positive count, so true means only
        // that the transfer will not have to wait; the send or recv that follows finds out which
        // it was.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the transfer itself reports the error
    }
}

// The whole buffer within the deadline: a worker stopped by a signal neither reads nor
// writes, and must not hold its caller past the recognition's deadline.
Transfer send_by(int fd, const void* data, std::size_t size,
                 std::chrono::steady_clock::time_point until) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        if (!ready_by(fd, POLLOUT, until)) return Transfer::kTimedOut;
        // MSG_DONTWAIT lets the socket take part of a large buffer and return, so the deadline is
        // checked again before the rest; a blocking send could wait past it. MSG_NOSIGNAL turns a
        // write to a dead worker into an error instead of a SIGPIPE that would end the parent.
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return Transfer::kEnded;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return Transfer::kDone;
}

Transfer receive_by(int fd, void* data, std::size_t size,
                    std::chrono::steady_clock::time_point until) {
    // Fills the buffer exactly or reports why not; on failure part of it may already be written. A
    // size of 0 returns kDone without touching the channel, which is how empty texts pass.
    char* at = static_cast<char*>(data);
    while (size > 0) {
        if (!ready_by(fd, POLLIN, until)) return Transfer::kTimedOut;
        const ssize_t n = ::recv(fd, at, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return Transfer::kEnded;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return Transfer::kDone;
}

// A process's state letter from /proc (R, S, T for stopped, ...), or 0.
char state_of(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return 0;
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    // The name in parentheses may hold anything, ")" too: the state follows the last one.
    const char* end = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == ')') end = text + i;
    }
    // In "42 (a) b) S 1" the last parenthesis is followed by a space and then the letter, so
    // end[2] is S. A text cut off before that letter gives 0, like a process that no longer
    // exists.
    return end != nullptr && end + 2 < text + n ? end[2] : 0;
}

}  // namespace

WorkerCommand tool_worker_command(const std::string& executable, const std::string& model,
                                  const std::string& dictionary, int threads) {
    // The program run is `executable`; "inktex" is just the argv[0] it sees.
    return {executable,
            {"inktex", "worker", "--model", model, "--dict", dictionary, "--threads",
             std::to_string(threads)}};
}

WorkerPool::WorkerPool(WorkerCommand command, std::size_t size)
    : command_(std::move(command)),
      workers_(size),
      launcher_([this] { launcher_loop(); }),
      replacer_([this] { replacer_loop(); }) {
    // No process runs yet, but every index is idle from the beginning: a worker that never
    // started, or failed to, is started by the exchange that first needs it. The replacer, already
    // running, leaves idle_ alone until something is queued for it.
    for (std::size_t i = 0; i < size; ++i) idle_.push_back(i);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replacer_stopping_ = true;
    }
    replace_wake_.notify_all();
    // The replacer goes first, because it starts processes through the launcher and changes the
    // workers read below. The join can last as long as a replacement in progress takes to load the
    // network.
    replacer_.join();
    for (Worker& worker : workers_) {
        if (worker.fd >= 0) close(worker.fd);
        worker.fd = -1;
    }
    // All channels are closed before the first wait, so the workers end side by side and share one
    // grace period of 3 seconds instead of having one each.
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    for (Worker& worker : workers_) {
        if (worker.pid < 0) continue;
        int status = 0;
        while (waitpid(worker.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(worker.pid, SIGKILL);
                waitpid(worker.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        worker.pid = -1;
    }
    {
        // The launcher must be last: the workers' parent-death signal is tied to this thread, so
        // ending it earlier would kill them in the middle of their grace period.
        std::lock_guard<std::mutex> lock(launch_mutex_);
        launcher_stopping_ = true;
    }
    launch_wake_.notify_one();
    launcher_.join();
}

void WorkerPool::launcher_loop() {
    for (;;) {
        std::function<void()> launch;
        {
            std::unique_lock<std::mutex> lock(launch_mutex_);
            launch_wake_.wait(lock, [this] { return launcher_stopping_ || !launches_.empty(); });
            // Tests the queue and not the flag, so launches queued before the stop still run; a
            // spawn waiting on its future would otherwise never wake.
            if (launches_.empty()) return;
            launch = std::move(launches_.front());
            launches_.pop_front();
        }
        launch();
    }
}

void WorkerPool::replacer_loop() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            replace_wake_.wait(lock, [this] { return replacer_stopping_ || !replacing_.empty(); });
            if (replacer_stopping_) return;
            index = replacing_.front();
            replacing_.pop_front();
            // After stop() the index is dropped and not made idle again; requests that find no
            // idle worker then return because of stopped_.
            if (stopped_) continue;
        }
        // One stopped by a signal is still running: it goes first. A start that fails leaves
        // it not running: the next request for it tries again.
        if (workers_[index].pid >= 0) retire(workers_[index], true);
        std::string why;
        // No lock is held while the network loads. The index is in neither queue here, so no
        // recognition can pick this worker up half-started.
        if (spawn(workers_[index], why)) await_hello(workers_[index], why);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.push_back(index);
        }
        idle_changed_.notify_one();
    }
}

PoolHealth WorkerPool::health(std::chrono::milliseconds deadline) {
    const auto now = std::chrono::steady_clock::now();
    PoolHealth health;
    bool replace = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health.workers = workers_.size();
        if (stopped_) return health;
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            const Worker& worker = workers_[i];
            if (worker.pid < 0 || !worker.loaded) continue;
            const bool idle = worker.busy_since == std::chrono::steady_clock::time_point{};
            // With a deadline of 10 s, a worker busy for 12 s is not counted. It is left alone
            // here, because the recognition it is in kills it.
            if (!idle && now - worker.busy_since >= deadline) continue;
            // Read under mutex_, which retire also needs to give up a pid before reaping it. The
            // id therefore still belongs to this worker, at worst as a zombie, which the Z test
            // below leaves out.
            const char state = state_of(worker.pid);
            if (state == 'T' || state == 't') {
                // Stopped while idle: no recognition would reach its deadline while a balancer
                // keeps requests away, so it is killed and replaced now.
                const auto found = std::find(idle_.begin(), idle_.end(), i);
                if (found != idle_.end()) {
                    idle_.erase(found);
                    replacing_.push_back(i);
                    replace = true;
                }
                continue;
            }
            if (state == 0 || state == 'Z') continue;
            ++health.ready;
        }
    }
    if (replace) replace_wake_.notify_one();
    return health;
}

bool WorkerPool::spawn(Worker& worker, std::string& why) {
    std::promise<pid_t> started;
    std::future<pid_t> pid = started.get_future();
    int fd = -1;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(launch_mutex_);
        // The lambda writes to this function's locals by reference. That works because pid.get()
        // blocks until the launcher has run fork_exec and set the promise, so fd and error are
        // filled in by then.
        launches_.push_back([&] { started.set_value(fork_exec(command_, fd, error)); });
    }
    launch_wake_.notify_one();
    const pid_t started_pid = pid.get();
    if (started_pid < 0) {
        why = error;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    worker.pid = started_pid;
    worker.fd = fd;
    // The process exists but cannot answer yet: health leaves it out until await_hello has read
    // its greeting.
    worker.loaded = false;
    return true;
}

std::string WorkerPool::retire(Worker& worker, bool kill_at_once) {
    if (worker.fd >= 0) close(worker.fd);  // a live worker reads end of file and ends
    worker.fd = -1;
    pid_t pid = -1;
    {
        // Given up before it is reaped, so that stop() never signals a reused process id.
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(pid, worker.pid);
        worker.loaded = false;
    }
    // The worker must be running when retire is called: with a pid of -1, kill would signal every
    // process the parent is allowed to signal.
    if (kill_at_once) kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return "stopped answering and was killed";
    }
    // waitpid failed, so status was never filled in and there is nothing more exact to say.
    if (reaped < 0) return "ended";
    if (kill_at_once) return "broke the protocol and was killed";
    return how_it_ended(status);
}

void WorkerPool::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the kills, so a recognition that finishes later does not queue a
    // replacement. Nothing is reaped here: a recognition in progress sees its channel end and
    // retires its worker, and the destructor reaps the others.
    stopped_ = true;
    for (const Worker& worker : workers_) {
        if (worker.pid >= 0) kill(worker.pid, SIGKILL);
    }
    idle_changed_.notify_all();
}

bool WorkerPool::await_hello(Worker& worker, std::string& why) {
    // Copied first because retire resets worker.pid to -1, and the messages below still need the
    // number.
    const pid_t pid = worker.pid;
    Hello hello;
    if (!read_all(worker.fd, &hello, sizeof(hello))) {
        why = "the worker process " + std::to_string(pid) + " " + retire(worker, false) +
              " before it had loaded the network";
        return false;
    }
    if (hello.magic != kHelloMagic) {
        why = "the worker process " + std::to_string(pid) + " " + retire(worker, true);
        return false;
    }
    switch (hello.kind) {
        case HelloKind::kLoaded: {
            std::lock_guard<std::mutex> lock(mutex_);
            worker.loaded = true;
            return true;
        }
        case HelloKind::kNotLoaded: why = "init refused them in the worker process"; break;
        case HelloKind::kExecFailed:
            why = "cannot run " + command_.executable + ": " + std::strerror(hello.error);
            break;
        default: why = "the worker process " + std::to_string(pid) + " broke the protocol";
    }
    // After a failed load or a failed exec the process ends by itself, so it gets the grace
    // period. Any other kind comes from a worker that does not follow the protocol and is killed
    // at once.
    retire(worker, hello.kind != HelloKind::kNotLoaded && hello.kind != HelloKind::kExecFailed);
    return false;
}

std::string WorkerPool::start() {
    std::string first_failure;
    std::vector<std::size_t> started;
    // The first failed spawn ends this loop: if the third of four fails, the fourth is not tried,
    // the first two are still waited for, and the third's reason is returned. Workers that failed
    // stay in idle_ with no process.
    for (std::size_t i = 0; i < workers_.size() && first_failure.empty(); ++i) {
        if (spawn(workers_[i], first_failure)) started.push_back(i);
    }
    // All load at once; each is waited for, so none is left half-started.
    for (const std::size_t i : started) {
        std::string why;
        if (!await_hello(workers_[i], why) && first_failure.empty()) first_failure = why;
    }
    return first_failure;
}

WorkerAnswer WorkerPool::lost(Worker& worker, const std::string& what, bool kill_at_once) {
    const pid_t pid = worker.pid;
    WorkerAnswer answer;
    // With an empty `what` and a worker that was killed, this reads "the worker process 42 was
    // killed by signal 9 (SIGKILL) during the recognition". The pid is copied above because retire
    // clears it.
    answer.text = "the worker process " + std::to_string(pid) + " " + what +
                  (what.empty() ? "" : " and ") + retire(worker, kill_at_once) +
                  " during the recognition";
    return answer;
}

// One request and its reply: header and records go out, then a reply header, the text, each
// alternative with its own header, and the packed symbols come back in that order. Each early
// return after the send begins retires the worker, since unread bytes left in the channel would be
// taken for the start of the next reply.
WorkerAnswer WorkerPool::exchange(Worker& worker, const std::vector<InkPoint>& records,
                                  std::chrono::steady_clock::time_point until) {
    if (worker.pid < 0) {
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return {false, "the recognition is shutting down", 0.0, {}, {}};
        }
        if (!spawn(worker, why) || !await_hello(worker, why)) {
            return {false, "no worker process to recognise with: " + why, 0.0, {}, {}};
        }
    }
    const pid_t pid = worker.pid;
    auto ended = [&](Transfer transfer) -> WorkerAnswer {
        // A closed channel means the process is ending, so it may finish by itself and its status
        // explains the loss. A timed-out one may be stuck or stopped and is killed.
        if (transfer != Transfer::kTimedOut) return lost(worker, "", false);
        retire(worker, true);
        WorkerAnswer answer;
        answer.timed_out = true;
        answer.text = "the worker process " + std::to_string(pid) +
                      " gave no answer by the recognition's deadline and was killed";
        return answer;
    };
    RequestHeader request;
    request.count = static_cast<std::uint32_t>(records.size());
    Transfer t = send_by(worker.fd, &request, sizeof(request), until);
    if (t == Transfer::kDone) {
        t = send_by(worker.fd, records.data(), records.size() * sizeof(InkPoint), until);
    }
    if (t != Transfer::kDone) return ended(t);
    ReplyHeader reply;
    if ((t = receive_by(worker.fd, &reply, sizeof(reply), until)) != Transfer::kDone) {
        return ended(t);
    }
    // The sizes come from another process, so they are checked before any of them sets the size of
    // a buffer. A failure carries only its text, hence the demand for no alternatives and no
    // symbols.
    if ((reply.kind != ReplyKind::kAnswer && reply.kind != ReplyKind::kFailure) ||
        reply.length > kMaxAnswerBytes || reply.alternatives > kMaxReplyAlternatives ||
        reply.symbol_bytes > kMaxAnswerBytes ||
        (reply.kind == ReplyKind::kFailure && (reply.alternatives > 0 || reply.symbol_bytes > 0))) {
        return lost(worker, "sent a malformed answer", true);
    }
    WorkerAnswer answer{reply.kind == ReplyKind::kAnswer, std::string(reply.length, '\0'),
                        reply.milliseconds, {}, {}};
    if ((t = receive_by(worker.fd, answer.text.data(), answer.text.size(), until)) !=
        Transfer::kDone) {
        return ended(t);
    }
    answer.alternatives.resize(reply.alternatives);
    for (Alternative& alternative : answer.alternatives) {
        AlternativeHeader item;
        if ((t = receive_by(worker.fd, &item, sizeof(item), until)) != Transfer::kDone) {
            return ended(t);
        }
        if (item.length > kMaxAnswerBytes) return lost(worker, "sent a malformed answer", true);
        alternative.latex.resize(item.length);
        alternative.probability = item.probability;
        if ((t = receive_by(worker.fd, alternative.latex.data(), alternative.latex.size(),
                            until)) != Transfer::kDone) {
            return ended(t);
        }
    }
    std::string symbols(reply.symbol_bytes, '\0');
    if ((t = receive_by(worker.fd, symbols.data(), symbols.size(), until)) != Transfer::kDone) {
        return ended(t);
    }
    // Unpacked only for an answer; a failure has no symbol bytes by the check above.
    if (reply.kind == ReplyKind::kAnswer && !unpack_symbols(symbols, answer.symbols)) {
        return lost(worker, "sent a malformed answer", true);
    }
    return answer;
}

WorkerAnswer WorkerPool::recognize(const std::vector<InkPoint>& records,
                                   std::chrono::milliseconds deadline) {
    if (records.size() > kMaxRecords) {
        return {false,
                std::to_string(records.size()) + " records, more than the " +
                    std::to_string(kMaxRecords) + " one request may hold",
                0.0,
                {},
                {}};
    }
    std::size_t index = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting for a free worker does not count towards the deadline, which starts only once
        // one has been taken. This wait has no time limit of its own.
        idle_changed_.wait(lock, [this] { return stopped_ || !idle_.empty(); });
        if (idle_.empty()) return {false, "the recognition is shutting down", 0.0, {}, {}};
        // A running worker first: starting one again takes as long as loading the network.
        auto chosen = std::find_if(idle_.begin(), idle_.end(),
                                   [this](std::size_t i) { return workers_[i].pid >= 0; });
        if (chosen == idle_.end()) chosen = idle_.begin();
        index = *chosen;
        idle_.erase(chosen);
    }
    Worker& worker = workers_[index];
    const auto began = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker.busy_since = began;
    }
    // A deadline beyond the clock's range is no deadline.
    const auto until = deadline >= std::chrono::hours(24 * 365)
                           ? std::chrono::steady_clock::time_point::max()
                           : began + deadline;
    WorkerAnswer answer = exchange(worker, records, until);
    bool replace = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The epoch marks the worker as idle for health, and must be set before the index can be
        // taken again.
        worker.busy_since = {};
        // One that ended is started again at once, so that a worker is ready for the next.
        replace = worker.pid < 0 && !stopped_;
        if (replace) {
            replacing_.push_back(index);
        } else {
            idle_.push_back(index);
        }
    }
    if (replace) {
        replace_wake_.notify_one();
    } else {
        // Only a worker that is idle now is announced here; for a replaced one the replacer does
        // it once the new process has loaded or failed to.
        idle_changed_.notify_one();
    }
    return answer;
}

std::vector<pid_t> WorkerPool::pids() const {
    // The list is a snapshot: a worker in it may be retired as soon as the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<pid_t> running;
    for (const Worker& worker : workers_) {
        if (worker.pid >= 0) running.push_back(worker.pid);
    }
    return running;
}

}  // namespace inktex::workers
