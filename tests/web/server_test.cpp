// The recognition server: what it accepts, the one library thread and its bounded queue, and
// the HTTP answers, against a real server on a free loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/answer_json.h"
#include "server/recognition_server.h"
#include "server/serial_worker.h"
#include "server/server.h"
#include "server/stroke_request.h"
#include "support/test_support.h"

namespace {

using inktex::server::RecognitionServer;
using inktex::server::RequestError;
using inktex::server::RequestLimits;
using inktex::server::SerialWorker;
using inktex::server::ServerOptions;
using nlohmann::json;

// A stroke of `n` points along a curve, as JSON.
std::string stroke_json(int n, double scale = 1.0) {
    // Starting from an explicit array matters for `n` = 0: the dump is then `[]`, an empty stroke,
    // where a default json value would dump as `null`.
    json stroke = json::array();
    // The second coordinate keeps returning to zero, so the stroke has extent both ways: i = 5
    // gives (5, 5 * 2 = 10), i = 6 gives (6, 6 * 0 = 0), i = 7 gives (7, 0 * 1 = 0), each times
    // `scale`.
    for (int i = 0; i < n; ++i) stroke.push_back({scale * i, scale * (i % 7) * (i % 3)});
    return stroke.dump();
}

// Reads the bytes as they are, without newline translation. A path that does not open gives an
// empty string and no error here, so a missing fixture shows up later as a refused or unparsable
// body.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ----------------------------------------------------------------------------------------------

TEST(StrokeRequest, TurnsPagePixelsIntoRecordsWithStrokeEndMarkers) {
    // Two strokes, of two points and one. Each stroke is followed by its marker, so the records
    // are point, point, marker, point, marker, and the markers sit at indices 2 and 4.
    const std::string body = R"({"strokes": [[[10.5, 20], [30, 40.25]], [[50, 60]]]})";
    const auto request = inktex::server::parse_stroke_request(body, RequestLimits{});
    ASSERT_EQ(request.ink.strokes.size(), 2u);
    ASSERT_EQ(request.records.size(), 5u);  // 3 points and 2 markers
    EXPECT_EQ(request.records[2].x, INKTEX_STROKE_END_X);
    EXPECT_EQ(request.records[2].y, INKTEX_STROKE_END_Y);
    // The last stroke gets a marker too; markers end strokes and are not separators between them.
    EXPECT_EQ(request.records[4].x, INKTEX_STROKE_END_X);
    // The resolution rule moved the ink to the origin.
    EXPECT_EQ(request.records[0].x, 0.0f);
    // The smallest x and y of the body, 10.5 and 20, both belong to the first point, so after the
    // shift that point is exactly (0, 0).
    EXPECT_EQ(request.records[0].y, 0.0f);
}

// Table test of the parser's refusals. Each row gives a body, the HTTP status carried by the
// RequestError, and a piece of the message that names what was wrong.
TEST(StrokeRequest, RefusesWhatTheLibraryMustNotSee) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* message;
    };
    // Small limits let short bodies go past them. The defaults stay in force for everything not
    // set here.
    RequestLimits limits;
    limits.max_body_bytes = 200;
    limits.max_points = 5;
    // Some rows sit close to their bound: -1000001 is one past a million, and the two strokes of
    // three points make 6 against a limit of 5. The oversized body is well-formed JSON of a single
    // point; its 200 spaces of padding alone take it past the limit, so it must be refused for
    // size with 413. Stroke and point numbers in messages count from 1.
    const std::vector<Case> cases = {
        {"not JSON", R"({"strokes": [[[1, 2])", 400, "not valid JSON"},
        {"not the stroke form", R"([1, 2, 3])", 400, "\"strokes\""},
        {"no strokes", R"({"strokes": []})", 400, "no strokes"},
        {"an empty stroke", R"({"strokes": [[]]})", 400, "no points"},
        {"a text coordinate", R"({"strokes": [[["1", 2]]]})", 400, "not a number"},
        {"a point with one value", R"({"strokes": [[[1]]]})", 400, "one coordinate"},
        {"a number beyond double", R"({"strokes": [[[1e400, 2]]]})", 400, "request"},
        {"a coordinate far off the page", R"({"strokes": [[[1, 2e6]]]})", 400,
         "stroke 1, point 1: coordinate 2000000 outside"},
        {"a negative one", R"({"strokes": [[[0, 0], [-1000001, 0]]]})", 400, "point 2"},
        {"too many points", R"({"strokes": [[[0, 0], [1, 1], [2, 2]], [[3, 3], [4, 4], [5, 5]]]})",
         400, "6 points, at most 5"},
        {"a body over the limit", R"({"strokes": [[[0, 0)" + std::string(200, ' ') + "]]]}", 413,
         "at most 200"},
    };
    // A row that is accepted or answers wrongly is recorded and the loop goes on, so one run
    // reports every failing row by its `what`.
    for (const Case& c : cases) {
        try {
            inktex::server::parse_stroke_request(c.body, limits);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), c.status) << c.what;
            // The message is searched for a fragment, so its surrounding wording may change
            // without touching the table.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(StrokeRequest, ReadsARecognitionsNbestFromOneToTen) {
    using inktex::server::ReadsNbest;
    // A stroke valid under the default limits, so that `nbest` alone decides between acceptance
    // and refusal.
    const std::string strokes = R"("strokes": [[[0, 0], [5, 5]]])";
    // Builds the body with or without the extra member and returns the parsed count. An empty
    // `member` leaves out the comma as well, which keeps the JSON valid and tests the default of
    // 1.
    auto parsed = [&](const std::string& member, ReadsNbest reads) {
        const std::string body = "{" + strokes + (member.empty() ? "" : ", " + member) + "}";
        return inktex::server::parse_stroke_request(body, RequestLimits{}, reads).nbest;
    };
    EXPECT_EQ(parsed("", ReadsNbest::kYes), 1);
    EXPECT_EQ(parsed(R"("nbest": 1)", ReadsNbest::kYes), 1);
    EXPECT_EQ(parsed(R"("nbest": 10)", ReadsNbest::kYes), 10);
    // The same value is refused in the table below under kYes, so this shows that kNo skips the
    // check instead of clamping the value.
    EXPECT_EQ(parsed(R"("nbest": 0)", ReadsNbest::kNo), 1) << "the feature view ignores it";
    // What is tested is the JSON type as well as the range: 2.0 is a whole number but a JSON
    // float, and is refused. 18446744073709551617 is 2^64 + 1, which fits no 64-bit integer, so
    // the JSON library holds it as a double and the message shows it as 1.8 and so on.
    const std::vector<std::pair<const char*, const char*>> refused = {
        {R"("nbest": 0)", "not 0"},
        {R"("nbest": 11)", "not 11"},
        {R"("nbest": -1)", "not -1"},
        {R"("nbest": 2.0)", "not 2.0"},
        {R"("nbest": 18446744073709551617)", "not 1.8"},
        {R"("nbest": "2")", "not \"2\""},
        {R"("nbest": null)", "not null"},
        {R"("nbest": true)", "not true"},
        {R"("nbest": [2])", "not an array"},
    };
    for (const auto& [member, message] : refused) {
        try {
            parsed(member, ReadsNbest::kYes);
            ADD_FAILURE() << member << ": accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 400) << member;
            // The fixed part of the message is checked in full together with the offending value,
            // because a client sees this text as the reason for its 400.
            EXPECT_NE(std::string(e.what()).find(
                          std::string("request: \"nbest\" must be an integer from 1 to 10, ") +
                          message),
                      std::string::npos)
                << member << ": " << e.what();
        }
    }
}

// ----------------------------------------------------------------------------------------------

// The one JSON shape of an answer, for the server and the tool alike.
TEST(AnswerJson, ListsTheAnswerFirstAndUpToNbestAlternatives) {
    using inktex::Alternative;
    // Listed from best to worst, as the expected answers keep that order. 0.612345 has more digits
    // than an answer carries, which makes the rounding to 0.6123 visible.
    const std::vector<Alternative> library = {
        {"x 2", 0.612345}, {"x z", 0.2}, {"\\sin x", 0.05}, {"x", 0.01}};
    // `probability` and `alternatives_json` hold JSON text, so a row can write `null` for an
    // unknown probability as plainly as a number.
    struct Case {
        const char* what;
        std::string status;
        std::string latex;
        std::vector<Alternative> alternatives;
        std::size_t nbest;
        const char* probability;   // as JSON
        const char* alternatives_json;
    };
    // The rows vary three things: how many alternatives are asked for against how many exist,
    // whether the answer is the best of them, and whether the status is ok. With answer "x z" and
    // nbest 3, the list is "x z", "x 2", "\\sin x": the answer takes one of the three places and
    // its own entry in the library's list is skipped. A status other than ok empties the list even
    // when alternatives were passed in.
    const std::vector<Case> cases = {
        {"the library's best is the answer", "ok", "x 2", library, 3, "0.6123",
         R"([{"latex": "x 2", "probability": 0.6123}, {"latex": "x z", "probability": 0.2},
             {"latex": "\\sin x", "probability": 0.05}])"},
        {"nbest 1", "ok", "x 2", library, 1, "0.6123",
         R"([{"latex": "x 2", "probability": 0.6123}])"},
        {"more asked than there are", "ok", "x 2", library, 10, "0.6123",
         R"([{"latex": "x 2", "probability": 0.6123}, {"latex": "x z", "probability": 0.2},
             {"latex": "\\sin x", "probability": 0.05}, {"latex": "x", "probability": 0.01}])"},
        // An answer that is not the best hypothesis: listed first, without a probability,
        // and not again where the library has it.
        {"the answer is not the best hypothesis", "ok", "x z", library, 3, "null",
         R"([{"latex": "x z", "probability": null}, {"latex": "x 2", "probability": 0.6123},
             {"latex": "\\sin x", "probability": 0.05}])"},
        {"no alternatives", "ok", "x 2", {}, 5, "null",
         R"([{"latex": "x 2", "probability": null}])"},
        {"a diagnosis", "too_fast", "", {}, 5, "null", "[]"},
        {"a diagnosis beside alternatives", "data_error", "x 2", library, 5, "null", "[]"},
    };
    for (const Case& c : cases) {
        // 12.34 ms goes in so that the rounding to a tenth shows: 12.3 must come out.
        const nlohmann::ordered_json answer =
            inktex::server::answer_json(c.status, c.latex, 12.34, c.alternatives, c.nbest);
        // The ordered json type keeps fields in the order they were written, so the collected keys
        // test that order too; the plain type would sort them and hide a change.
        std::vector<std::string> keys;
        for (const auto& field : answer.items()) keys.push_back(field.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "latex", "ms", "probability",
                                                  "alternatives", "symbols"}))
            << c.what;
        // A text passed along with a diagnosis must not be shown as an answer: the data_error row
        // passes "x 2" and expects an empty string.
        EXPECT_EQ(answer["latex"], c.status == "ok" ? c.latex : "") << c.what;
        EXPECT_EQ(answer["ms"], 12.3) << c.what;
        EXPECT_EQ(answer["probability"], nlohmann::ordered_json::parse(c.probability)) << c.what;
        EXPECT_EQ(answer["alternatives"], nlohmann::ordered_json::parse(c.alternatives_json))
            << c.what << ": " << answer.dump();
    }

    // With the optional arguments left out, `symbols` is still present as an empty array, so a
    // reader of the answer need not test for the field.
    EXPECT_EQ(inktex::server::answer_json("ok", "x 2", 1.0)["symbols"], nlohmann::ordered_json::array());
    // Another spelling applies to every text, after they were compared as the library's.
    const nlohmann::ordered_json spelled = inktex::server::answer_json(
        "ok", "x 2", 1.0, library, 2, [](const std::string& text) { return "<" + text + ">"; });
    EXPECT_EQ(spelled["latex"], "<x 2>");
    // The probability is found because "x 2" was matched against the library's own text first.
    // Matching "<x 2>" against "x 2" would find nothing and give null.
    EXPECT_EQ(spelled["probability"], 0.6123);
    EXPECT_EQ(spelled["alternatives"],
              nlohmann::ordered_json::parse(R"([{"latex": "<x 2>", "probability": 0.6123},
                                                {"latex": "<x z>", "probability": 0.2}])"));
}

TEST(AnswerJson, CarriesTheSymbolsOfAnOkAnswerOnly) {
    // The first symbol owns strokes 0 and 2, which are not neighbours: a symbol may be finished
    // after another was begun. The second has no candidates, which must come out as an empty array
    // and not as a missing field.
    const std::vector<inktex::SymbolReading> symbols = {
        {0, "x", 0.812345, {0, 2}, {{"X", 0.150249}, {"\\times", 0.02}}},
        {1, "2", 0.97, {1}, {}}};
    // The empty braces in the sixth place stand for no respelling. Probabilities of symbols and of
    // their candidates are rounded to four places like the others: 0.812345 becomes 0.8123 and
    // 0.150249 becomes 0.1502.
    const nlohmann::ordered_json answer =
        inktex::server::answer_json("ok", "x 2", 1.0, {}, 1, {}, symbols);
    EXPECT_EQ(answer["symbols"], nlohmann::ordered_json::parse(R"([
        {"index": 0, "latex": "x", "probability": 0.8123, "strokes": [0, 2],
         "candidates": [{"latex": "X", "probability": 0.1502}, {"latex": "\\times", "probability": 0.02}]},
        {"index": 1, "latex": "2", "probability": 0.97, "strokes": [1], "candidates": []}])"))
        << answer.dump();
    // The tokens stay as the library spells them: their indices count its tokens.
    const nlohmann::ordered_json spelled = inktex::server::answer_json(
        "ok", "x 2", 1.0, {}, 1, [](const std::string& text) { return "<" + text + ">"; }, symbols);
    // The respelling given above would have made this "<x>"; it is applied to the answer and its
    // alternatives, not to symbols.
    EXPECT_EQ(spelled["symbols"][0]["latex"], "x");
    EXPECT_EQ(inktex::server::answer_json("data_error", "x 2", 1.0, {}, 1, {}, symbols)["symbols"],
              nlohmann::ordered_json::array());
}

// ----------------------------------------------------------------------------------------------

TEST(SerialWorker, RunsJobsInOrderOnOneThreadOfItsOwn) {
    // The jobs write these vectors without a lock. That holds because one thread runs them all,
    // and the test reads the vectors after it has waited on every job's future.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::future<void>> done;
    {
        // 40 jobs fit in a queue of 64 even if the thread has not started on the first one, so no
        // submission here can be refused for lack of room.
        SerialWorker worker(64);
        for (int i = 0; i < 40; ++i) {
            // `try_submit` gives back an optional future: empty when the job is refused, otherwise
            // the future of the job's result. `i` is captured by value because the loop has moved
            // on by the time the job runs.
            auto queued = worker.try_submit([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
            ASSERT_TRUE(queued);
            done.push_back(std::move(*queued));
        }
        // Waits for every job and would rethrow anything a job threw.
        for (auto& f : done) f.get();
    }
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
    // All ids must be equal, and different from the test's own thread: a worker that ran jobs
    // inside `try_submit` would pass the first check and fail the second.
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(SerialWorker, RefusesWhenTheQueueIsFullAndAnswersEveryQueuedJob) {
    // `started` tells the test that the first job is running; `release` lets that job finish.
    // Between the two the worker is known to be busy, which makes the counts below exact.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<int>> queued;
    std::thread stopper;
    {
        // Held by pointer so that it can be destroyed on another thread below. The capacity of 2
        // counts jobs that wait, not the one that runs.
        auto worker = std::make_unique<SerialWorker>(2);
        auto running = worker->try_submit([&] {
            started.set_value();
            released.wait();
            return -1;
        });
        ASSERT_TRUE(running);
        // Without this wait the first job could still be in the queue and take one of its two
        // places, and the second job of the loop would be refused.
        started.get_future().wait();  // the worker took it off the queue
        for (int i = 0; i < 2; ++i) {
            auto job = worker->try_submit([i] { return i; });
            ASSERT_TRUE(job) << "job " << i << " fits in the queue";
            queued.push_back(std::move(*job));
        }
        // A refusal is an empty result, given at once: the caller neither blocks nor gets a future
        // that is never answered.
        EXPECT_FALSE(worker->try_submit([] { return 99; })) << "a third waiting job";
        EXPECT_EQ(worker->waiting(), 2u);

        // Stopping while jobs wait still answers them.
        stopper = std::thread([w = std::move(worker)]() mutable { w.reset(); });
        // The worker is destroyed on `stopper` because its end has to wait for the running job,
        // which in turn waits for this release. Destroying it on the test's own thread before this
        // line would wait for ever.
        release.set_value();
        stopper.join();
        // The running job's result is still delivered, although its worker was being destroyed
        // meanwhile.
        EXPECT_EQ(running->get(), -1);
    }
    // Both futures are read after the worker is gone: its end ran the waiting jobs instead of
    // dropping them, which would have given broken promises here.
    EXPECT_EQ(queued[0].get(), 0);
    EXPECT_EQ(queued[1].get(), 1);
}

TEST(SerialWorker, RunsAsManyJobsAtOnceAsItHasThreads) {
    // No room to wait: only what the idle threads take at once is accepted, even in a burst
    // that comes before any of them has woken.
    std::atomic<int> running{0};
    // Shared, because three jobs wait on the same release at once and a plain future allows a
    // single reader.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // No waiting places and three threads, so exactly three jobs can be held at a time.
    SerialWorker worker(0, 3);
    std::vector<std::future<int>> jobs;
    for (int i = 0; i < 3; ++i) {
        auto job = worker.try_submit([&, i] {
            // Counted on three threads, hence the atomic. The job stays inside until the release,
            // so the count can reach 3 only if all three are running together.
            ++running;
            released.wait();
            return i;
        });
        ASSERT_TRUE(job) << "job " << i << " has a thread";
        jobs.push_back(std::move(*job));
    }
    // The three accepted jobs cannot finish before `release`, so the refusal does not depend on
    // how fast the threads woke.
    EXPECT_FALSE(worker.try_submit([] { return 99; })) << "a fourth job";
    // The wait is bounded: if fewer than three threads ran the jobs, the check below fails after
    // ten seconds instead of the loop spinning without end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(running.load(), 3) << "the three run at the same time";
    EXPECT_EQ(worker.waiting(), 0u);
    release.set_value();
    // Each future belongs to its own job, whichever thread ran it and in whatever order they
    // ended.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(jobs[i].get(), i);
}

TEST(SerialWorker, HandsAJobsExceptionToItsCaller) {
    SerialWorker worker(1);
    // The explicit return type is needed because the body has no return statement; without it the
    // job would give a future of void.
    auto job = worker.try_submit([]() -> int { throw std::runtime_error("broken"); });
    ASSERT_TRUE(job);
    EXPECT_THROW(job->get(), std::runtime_error);
    // An exception that escaped the job on the worker's thread would end the whole process, so a
    // second job that answers shows that it was caught and stored in the first future.
    auto next = worker.try_submit([] { return 7; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get(), 7) << "the worker survives a throwing job";
}

// ----------------------------------------------------------------------------------------------

// A server of its own on a free loopback port, stopped when the fixture ends.
class RunningServer {
public:
    // Loading and binding happen on the caller's thread: an error in either reaches the test as an
    // exception, and the port is known before any client is made. Only the blocking `serve()`
    // moves to a thread. The future is taken before that thread starts, so both ends are in place
    // when it fulfils the promise.
    explicit RunningServer(ServerOptions options) : server_(std::move(options)) {
        server_.load_model();
        port_ = server_.bind();
        served_ = served_promise_.get_future();
        thread_ = std::thread([this] {
            server_.serve();
            served_promise_.set_value();
        });
    }
    // Joining before the members are destroyed keeps the server alive until `serve()` has
    // returned. A test may already have called `stop_within`, so `stop()` must bear a second call.
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    // Stops the server; whether serve() returned within `wait`.
    bool stop_within(std::chrono::milliseconds wait) {
        server_.stop();
        // The future is waited on but never read, so this can be asked again. False means that
        // `serve()` is still running, and the destructor will then wait for it.
        return served_.wait_for(wait) == std::future_status::ready;
    }
    // Lets a test wait until a request is really queued, rather than guess with a sleep.
    std::size_t waiting() const { return server_.waiting_requests(); }
    std::vector<pid_t> worker_pids() const { return server_.worker_pids(); }
    int port() const { return port_; }
    // A new client for each call, so that requests sent at the same time use connections of their
    // own. The read timeout is long because several tests hold a request on purpose.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30);
        return c;
    }

private:
    RecognitionServer server_;
    int port_ = 0;
    // Fulfilled after `serve()` returns, which is what lets `stop_within` put a time limit on the
    // ending; a thread's join has none.
    std::promise<void> served_promise_;
    std::future<void> served_;
    std::thread thread_;
};

// A raw connection, from any address of 127.0.0.0/8: the server tells clients apart by
// address, so a test can be several clients at once.
class RawClient {
public:
    // Binding to `source` before connecting sets the address that the server sees. If either step
    // fails, the descriptor is closed and set to -1, and the other methods then report failure
    // instead of touching it.
    RawClient(int port, const char* source) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // `from` keeps port 0, so the kernel picks a free local port and many clients can share
        // one source address.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False once the server no longer takes bytes.
    bool send_text(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
        // SIGPIPE would end the whole test process. A send that takes fewer bytes than given also
        // counts as failure.
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(text.size());
    }
    // Whether the server answered or closed within `wait`.
    bool server_spoke(std::chrono::milliseconds wait) {
        // poll also returns when the peer closes or resets, so a silent close counts as having
        // spoken. A `wait` of 0 looks once without blocking.
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    // What arrives until the server closes or `wait` has passed.
    std::string read_answer(std::chrono::milliseconds wait) {
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        while (fd_ >= 0) {
            // The remaining time is worked out anew for each piece, so `wait` bounds the whole
            // answer and not every gap between pieces. On a connection that is kept open, the call
            // therefore lasts the full `wait`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
            // 0 is an orderly close and a negative value an error such as a reset. Either way,
            // what came before is kept and returned.
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer;
    }

private:
    int fd_;
};

// The fixed network answers "x 2" whenever the ink reaches it.
ServerOptions fixed_network_options() {
    // The common starting point of the servers in these tests. Callers change fields on the copy
    // they get, before a server is built from it.
    ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 asks the system for a free one, so tests can run side by side; `bind()` returns the
    // port that was given.
    options.port = 0;
    // The dictionary below maps index 5 to "x" and 9 to "2"; the closing 0 adds no text. That is
    // how every ink that gets as far as the network is read as "x 2".
    options.model_path = inktex::testing::write_fixed_index_network("5, 9, 0");
    options.dictionary_path = inktex::testing::write_temp_file("x\t5\n2\t9\n");
    // The command carries the model and dictionary paths as they are now. A test that changes
    // either path afterwards must build the command again, or the workers would load the old
    // files.
    options.worker = inktex::workers::tool_worker_command(INKTEX_TOOL, options.model_path,
                                                          options.dictionary_path, 1);
    return options;
}

// The file that the page folder links to from inside; not part of the page.
std::string outside_file_name;

// Builds a page folder with two plain files and three kinds of link: to a file outside, to a
// folder outside, and to a file inside. The first two must not be served and the third must be.
std::string make_web_dir() {
    const std::filesystem::path dir = inktex::testing::temp_path("-web");
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server can read it.
    std::ofstream(dir / "index.html") << "<!doctype html><p>the page</p>";
    std::ofstream(dir / "app.js") << "console.log(1);";
    // A link to a file beside the folder must not make that file part of the page.
    const std::filesystem::path outside = inktex::testing::write_temp_file("secret beside the page");
    // The outside file has a temporary name, so the name is kept for the request that tries to
    // reach it through the linked folder as "/up/" plus this name.
    outside_file_name = outside.filename().string();
    std::filesystem::create_symlink(outside, dir / "outside.txt");
    std::filesystem::create_directory_symlink(outside.parent_path(), dir / "up");
    std::filesystem::create_symlink(dir / "app.js", dir / "linked.js");
    return dir.string();
}

class ServerHttp : public ::testing::Test {
protected:
    // One server is shared by all tests of a suite, since starting one means loading a network.
    // The tests therefore must not stop it or depend on each other's requests. A suite that
    // derives from this one gets a server of its own through the same function.
    static void SetUpTestSuite() {
        ServerOptions options = fixed_network_options();
        options.web_dir = make_web_dir();
        options.version_json = R"({"inktex":"0.0.1","network":{"name":"n1"}})";
        // 64 * 1024 = 65536, the number that the refusal messages are checked for below.
        options.limits.max_body_bytes = 64 * 1024;
        options.limits.max_points = 1000;
        // Stands in for drawing: the text carries the number of strokes, which shows that the
        // parsed ink reached the renderer. The first byte is not ASCII, so the answer also has to
        // pass binary data through unchanged.
        options.render_features = [](const inktex::ink::Ink& ink) {
            return "\x89PNG strokes=" + std::to_string(ink.strokes.size());
        };
        server_ = std::make_unique<RunningServer>(options);
    }
    // Stops the server and joins its thread while the process is still whole, rather than during
    // the destruction of static objects.
    static void TearDownTestSuite() { server_.reset(); }

    static httplib::Result post(const std::string& path, const std::string& body,
                                const char* type = "application/json") {
        auto c = server_->client();
        return c.Post(path.c_str(), body, type);
    }

    static std::unique_ptr<RunningServer> server_;
};
std::unique_ptr<RunningServer> ServerHttp::server_;

TEST_F(ServerHttp, RecognisesCrohmeInkSentInPagePixels) {
    const std::string body =
        read_text(std::string(INKTEX_SOURCE_DIR) + "/tests/web/fixtures/504_em_46.json");
    const auto res = post("/api/recognize", body);
    // An empty result means that no HTTP answer came at all. It has to be ruled out before `res->`
    // is used, so this is an assertion and not an expectation.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The shape `inktex recognize --json` shares: these fields in this order, ms to a tenth.
    const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(res->body);
    std::vector<std::string> keys;
    for (const auto& field : answer.items()) keys.push_back(field.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "latex", "ms", "probability",
                                              "alternatives", "symbols"}))
        << res->body;
    EXPECT_EQ(answer["status"], "ok");
    // The fixed network gives this text for any ink it receives, so the check covers the way there
    // and back and not the quality of the recognition.
    EXPECT_EQ(answer["latex"], "x 2");
    // A network without alternatives: the answer alone, its probability unknown.
    EXPECT_TRUE(answer["probability"].is_null()) << res->body;
    EXPECT_EQ(answer["alternatives"],
              nlohmann::ordered_json::parse(R"([{"latex": "x 2", "probability": null}])"));
    // Multiplying by ten, rounding and dividing again changes nothing in a value that already has
    // one decimal: 12.3 stays 12.3, while 12.34 would become 12.3 and fail.
    const double ms = answer["ms"].get<double>();
    EXPECT_GE(ms, 0.0);
    EXPECT_DOUBLE_EQ(ms, std::round(ms * 10.0) / 10.0) << res->body;
}

TEST_F(ServerHttp, TakesTheJsonMediaTypeWithParameters) {
    for (const char* type : {"application/json; charset=utf-8", "Application/JSON",
                             "application/json ;charset=UTF-8"}) {
        // Ten points are too few to recognise, but a diagnosis is still answered with 200. A
        // refused media type would give 415, and that difference is all this test needs.
        const auto res = post("/api/recognize", R"({"strokes": [)" + stroke_json(10) + "]}", type);
        ASSERT_TRUE(res) << type;
        EXPECT_EQ(res->status, 200) << type << ": " << res->body;
    }
}

TEST_F(ServerHttp, AnswersTheDiagnosesAsStatuses) {
    struct Case {
        std::string body;
        const char* status;
    };
    // The first body has 10 points and one marker. The second has 40 equal points, enough records
    // not to be called too little, but without any movement; it is built by the JSON library to
    // avoid a long literal.
    const std::vector<Case> cases = {
        {R"({"strokes": [)" + stroke_json(10) + "]}", "too_little"},  // 11 records
        {[] {
             json same = json::array();
             for (int i = 0; i < 40; ++i) same.push_back({12, 12});
             return json{{"strokes", {same}}}.dump();
         }(),
         "too_fast"},
    };
    for (const Case& c : cases) {
        const auto res = post("/api/recognize", c.body);
        ASSERT_TRUE(res);
        // A diagnosis concerns the ink and not the request, so it comes with status 200 and a body
        // of the usual shape, with empty text and no alternatives.
        ASSERT_EQ(res->status, 200) << res->body;
        const json answer = json::parse(res->body);
        EXPECT_EQ(answer["status"], c.status) << c.body;
        EXPECT_EQ(answer["latex"], "");
        EXPECT_TRUE(answer["probability"].is_null()) << res->body;
        EXPECT_EQ(answer["alternatives"], json::array()) << res->body;
    }
}

TEST_F(ServerHttp, RefusesBadRequestsWithAMessage) {
    struct Case {
        const char* what;
        std::string body;
        const char* type;
        int status;
        const char* message;
    };
    // The parser's refusals again, now as HTTP answers, with those that belong to HTTP added. 1001
    // points stand against a limit of 1000, and 70 * 1024 = 71680 bytes against 65536.
    // "application/jsonfoo" shows that the media type is compared whole and not by its beginning.
    const std::vector<Case> cases = {
        {"not JSON", "{\"strokes\": [[[1, 2]", "application/json", 400, "not valid JSON"},
        {"out of range", R"({"strokes": [[[1, -5e7]]]})", "application/json", 400, "outside"},
        {"too many points", R"({"strokes": [)" + stroke_json(1001) + "]}", "application/json", 400,
         "at most 1000"},
        {"a body over the limit", std::string(70 * 1024, ' '), "application/json", 413,
         "at most 65536 bytes"},
        {"not declared as JSON", R"({"strokes": [[[1, 2]]]})", "text/plain", 415,
         "application/json"},
        {"a type that only starts like JSON", R"({"strokes": [[[1, 2]]]})",
         "application/jsonfoo", 415, "application/json"},
        {"nbest out of range", R"({"strokes": [[[1, 2]]], "nbest": 11})", "application/json", 400,
         "request: \"nbest\" must be an integer from 1 to 10, not 11"},
        // The parser's message quotes the bad bytes; the answer must still be written.
        {"invalid UTF-8", "{\"strokes\":[[[1,2]]],\"x\":\"\xff\xfe\"}", "application/json", 400,
         "not valid JSON"},
    };
    for (const Case& c : cases) {
        const auto res = post("/api/recognize", c.body, c.type);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        // Refusals are JSON as well, so a page can read `error` without looking at the status
        // first.
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
        // The parse throws if the answer is not valid JSON. This matters for the invalid UTF-8
        // row: the JSON library by default throws when it writes a string with such bytes, so the
        // server has to deal with them before it quotes the parser's message.
        const json answer = json::parse(res->body);
        EXPECT_NE(answer["error"].get<std::string>().find(c.message), std::string::npos)
            << c.what << ": " << res->body;
    }
}

TEST_F(ServerHttp, RefusesAnOverlongBodyBeforeReadingIt) {
    // The bodies never end: a server that reads them whole before refusing never answers.
    const std::string head =
        "POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    std::string chunks;
    // 400 is hexadecimal for 1024, so 80 chunks carry 81920 bytes, more than the limit of 65536.
    // The closing chunk of size zero is left out on purpose.
    for (int i = 0; i < 80; ++i) chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
    // The second request declares 100 MiB but sends 1 KiB, so the refusal has to come from the
    // header alone. The third length does not fit a 64-bit integer and must not wrap round to a
    // small number.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
        {"a declared length", head + "Content-Length: 104857600\r\n\r\n" + std::string(1024, ' ')},
        {"a length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n"},
    };
    for (const auto& [what, request] : cases) {
        RawClient client(server_->port(), "127.0.0.1");
        ASSERT_TRUE(client.send_text(request)) << what;
        const std::string answer = client.read_answer(std::chrono::seconds(5));
        // `rfind` with position 0 looks at the start of the text alone, so this reads as "begins
        // with".
        EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << what << ": " << answer;
        // A length that cannot be read as a number may be called malformed or too large; any 4xx
        // will do for it, while the other two must be 413 and name the limit.
        if (std::string(what) != "a length beyond 64 bits") {
            EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << what << ": " << answer;
            EXPECT_NE(answer.find("at most 65536 bytes"), std::string::npos) << what;
        }
    }
}

TEST_F(ServerHttp, ServesThePageFromItsFolderAndNothingElse) {
    auto c = server_->client();
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("the page"), std::string::npos);
    // The policy limits the page to content from its own origin, so the header has to come with
    // the page itself.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    auto script = c.Get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
    auto linked = c.Get("/linked.js");  // a link that stays inside the folder
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 200);
    // In order: a file that is not there, a step out of the folder, an API path that takes POST, a
    // linked file outside, a file through a linked folder, and a name with an encoded zero byte,
    // which a C string function would cut to "/index.html".
    for (const std::string& path : {std::string("/missing.js"), std::string("/../CMakeLists.txt"),
                                   std::string("/api/recognize"), std::string("/outside.txt"),
                                   "/up/" + outside_file_name, std::string("/index.html%00.js")}) {
        auto res = c.Get(path.c_str());
        ASSERT_TRUE(res) << path;
        // Either status is accepted, since a path may be refused as malformed or simply not found.
        // What must hold for each is in the next two checks.
        EXPECT_TRUE(res->status == 404 || res->status == 400) << path << ": " << res->status;
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << path;
        // The page's own text must be missing as well: an unknown path is not answered with
        // index.html, and the zero byte does not lead back to it.
        EXPECT_EQ(res->body.find("the page"), std::string::npos) << path;
    }
}

TEST_F(ServerHttp, AnswersOnlyToItsLoopbackNames) {
    // The server listens on some free port, not on 8080, so these show that the name in Host is
    // compared and its port is not held against the real one.
    for (const char* host : {"127.0.0.1:8080", "localhost:8080", "localhost", "[::1]:8080"}) {
        auto c = server_->client();
        auto res = c.Get("/", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 200) << host;
    }
    // A page of another site that made its name resolve to this machine.
    for (const char* host :
         {"attacker.example:8080", "attacker.example", "127.0.0.1.nip.example"}) {
        // The last of these names begins with the loopback address, so comparing a prefix would
        // let it through.
        auto c = server_->client();
        auto res = c.Post("/api/recognize", {{"Host", host}}, R"({"strokes": [[[0, 0]]]})",
                          "application/json");
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 403) << host;
    }
}

TEST_F(ServerHttp, DrawsTheFeatureViewOfTheSentInk) {
    // "nbest" is the recognition's: the feature view leaves even a bad one alone.
    const auto res = post("/api/features", R"({"strokes": [[[0, 0], [5, 5]], [[9, 9]]], "nbest": 0})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    // Two strokes were sent and the renderer counted two; its bytes come back as the body without
    // change.
    EXPECT_EQ(res->body, "\x89PNG strokes=2");
    // Ink of the wrong form is refused here as well, so ignoring `nbest` does not mean that the
    // rest of the body goes unchecked.
    const auto bad = post("/api/features", R"({"strokes": 3})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(ServerHttp, AnswersWhichNetworkItRuns) {
    auto c = server_->client();
    const auto res = c.Get("/api/version");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The text is the configured `version_json` byte for byte, not a JSON value that was parsed
    // and written again.
    EXPECT_EQ(res->body, R"({"inktex":"0.0.1","network":{"name":"n1"}})");
}

TEST(ServerWithoutPage, ExplainsHowToBuildItAndHasNoFeatureView) {
    // The options have no page folder, no version text and no feature renderer. The server must
    // start all the same and answer for each of the three.
    RunningServer server(fixed_network_options());
    auto c = server.client();
    auto version = c.Get("/api/version");  // nothing to tell without version_json
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 404);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("npm --prefix web"), std::string::npos);
    auto features = c.Post("/api/features", R"({"strokes": [[[0, 0]]]})", "application/json");
    ASSERT_TRUE(features);
    // 501 says that this server has no such function, whereas the version above, with nothing to
    // tell, is 404.
    EXPECT_EQ(features->status, 501);
}

TEST(ServerStart, FailsWhenTheNetworkDoesNotLoadOrThePortIsTaken) {
    ServerOptions missing = fixed_network_options();
    missing.model_path = inktex::testing::temp_path(".pt");  // never written
    // The command from `fixed_network_options` still names the good model, so it is built again to
    // make the worker meet the missing file too.
    missing.worker = inktex::workers::tool_worker_command(INKTEX_TOOL, missing.model_path,
                                                          missing.dictionary_path, 1);
    RecognitionServer without_model(missing);
    EXPECT_THROW(without_model.load_model(), inktex::server::StartError);

    // `holder` is bound but never serves; binding alone is enough to take the port. It has to stay
    // alive until `clash` has tried the same one.
    ServerOptions first = fixed_network_options();
    RecognitionServer holder(first);
    const int port = holder.bind();
    ServerOptions second = fixed_network_options();
    second.port = port;
    RecognitionServer clash(second);
    try {
        clash.bind();
        ADD_FAILURE() << "bound a port in use";
    } catch (const inktex::server::StartError& e) {
        // The message has to name the port and the system's reason, since this is what someone who
        // starts a second server gets to read.
        EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) +
                                             ": Address already in use"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ServerQueue, AnswersBusyWithRetryAfterWhenTheQueueIsFull) {
    // `entered` reports that the first drawing has begun, and `release` ends it. `entered_once`
    // makes sure that the promise is fulfilled a single time, because a second `set_value` would
    // throw.
    std::promise<void> entered;
    std::atomic<bool> entered_once{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    ServerOptions options = fixed_network_options();
    options.queue_capacity = 1;
    // The first feature request holds the library thread until the test lets it go.
    options.render_features = [&](const inktex::ink::Ink&) {
        // `exchange` returns the old value, so exactly one call sees false and waits; later
        // drawings return at once.
        if (!entered_once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
        return std::string("png");
    };
    // The renderer refers to the locals above, so the server is declared after them and is
    // destroyed, with its threads, before they are.
    RunningServer server(options);
    const std::string ink = R"({"strokes": [[[0, 0], [5, 5]]]})";
    // Sends from a thread of its own and gives the status with the Retry-After header, or -1 if no
    // answer came. `path` is copied because the task may outlive the argument.
    auto send = [&](const std::string& path) {
        return std::async(std::launch::async, [&server, &ink, path] {
            auto c = server.client();
            auto res = c.Post(path.c_str(), ink, "application/json");
            return std::make_pair(res ? res->status : -1,
                                  res ? res->get_header_value("Retry-After") : std::string());
        });
    };

    auto holding = send("/api/features");
    // Once the drawing has begun, the first request no longer takes a waiting place, so exactly
    // one place is free for the next two.
    entered.get_future().wait();
    // One of these two waits in the queue, the other finds it full.
    auto second = send("/api/features");
    auto third = send("/api/features");
    using namespace std::chrono_literals;
    std::pair<int, std::string> refused;
    // Which of the two arrives first is not fixed, so both are polled in turn. The one that ends
    // while the thread is held must be the refused one, as the other cannot end before the
    // release. Reading it with `get()` leaves its future invalid, and the end of the test uses
    // that to tell them apart.
    for (;;) {
        if (second.wait_for(10ms) == std::future_status::ready) {
            refused = second.get();
            break;
        }
        if (third.wait_for(10ms) == std::future_status::ready) {
            refused = third.get();
            break;
        }
    }
    EXPECT_EQ(refused.first, 503);
    // The header tells a client to try again after one second.
    EXPECT_EQ(refused.second, "1");

    release.set_value();
    EXPECT_EQ(holding.get().first, 200);
    // Just one of the two futures is still valid: the request that had a place in the queue. It
    // must now be answered normally.
    if (second.valid()) {
        EXPECT_EQ(second.get().first, 200);
    }
    if (third.valid()) {
        EXPECT_EQ(third.get().first, 200);
    }
}

// Holds the library thread in the feature renderer until the test lets it go (or 20 s pass,
// so that a failing test still ends), counting the drawings.
struct HeldRenderer {
    // The renderer refers to this object, so a test must declare it before the server, to have it
    // destroyed after the server's threads have ended.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> drawn{0};

    inktex::server::FeatureRenderer renderer() {
        return [this](const inktex::ink::Ink&) {
            // The increment gives back the old count in one atomic step, so the first drawing
            // alone sees 0 and waits. Later ones are counted and return at once.
            if (drawn++ == 0) {
                entered.set_value();
                released.wait_for(std::chrono::seconds(20));
            }
            return std::string("png");
        };
    }
};

// The task refers to the server, so the server must outlive the returned future. A future from
// `std::async` waits for its task when destroyed, so declaring it after the server is enough.
std::future<int> send_features(const RunningServer& server) {
    return std::async(std::launch::async, [&server] {
        auto c = server.client();
        auto res = c.Post("/api/features", R"({"strokes": [[[0, 0], [5, 5]]]})", "application/json");
        return res ? res->status : -1;
    });
}

TEST(ServerQueue, AnswersBusyAtTheDeadlineWhateverTheLibraryThreadDoes) {
    HeldRenderer held;
    ServerOptions options = fixed_network_options();
    // Short against the 3 seconds that the test allows below, and these in turn are far below the
    // 20 seconds after which the held drawing ends by itself. An answer in time can therefore come
    // from the deadline alone.
    options.max_queue_wait = std::chrono::milliseconds(300);
    options.render_features = held.renderer();
    RunningServer server(options);

    auto holding = send_features(server);
    held.entered.get_future().wait();
    auto waiting = send_features(server);
    // Both are answered while the library thread is still busy with the first.
    const bool waiting_answered = waiting.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    const bool holding_answered = holding.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Both outcomes are stored before this release and judged after it, so a failed check does not
    // leave the library thread held.
    held.release.set_value();
    EXPECT_TRUE(waiting_answered) << "a queued request waited past its deadline";
    EXPECT_TRUE(holding_answered) << "the running request waited past its deadline";
    EXPECT_EQ(waiting.get(), 503);
    EXPECT_EQ(holding.get(), 503);

    // The abandoned request never reached the renderer; the next one does.
    EXPECT_EQ(send_features(server).get(), 200);
    // The first drawing and the last request make two. A count of three would mean that the
    // waiting request was still drawn after its client had been told 503.
    EXPECT_EQ(held.drawn.load(), 2);
}

TEST(ServerStop, AnswersWhatIsInFlightWithinTheGraceAndEnds) {
    HeldRenderer held;
    ServerOptions options = fixed_network_options();
    // The grace applies to requests already accepted when the stop comes. The held drawing would
    // last far longer, so the server has to answer without it.
    options.shutdown_grace = std::chrono::milliseconds(500);
    options.render_features = held.renderer();
    RunningServer server(options);

    auto holding = send_features(server);
    held.entered.get_future().wait();
    // With the first request held by the renderer, this one can only queue. The loop below waits
    // until it is counted there, so that the stop meets one running and one waiting request.
    auto waiting = send_features(server);
    while (server.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    // 3 seconds leave room for the grace of half a second on a slow machine and are still well
    // below the 20 seconds of the held drawing.
    const bool ended = server.stop_within(std::chrono::seconds(3));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    held.release.set_value();
    EXPECT_TRUE(ended) << "still serving " << took.count() << " s after stop";
    // Both clients get a proper 503, not a connection cut without an answer.
    EXPECT_EQ(holding.get(), 503);
    EXPECT_EQ(waiting.get(), 503);
}

}  // namespace

namespace {

std::string slow_request_start() {
    // The head lacks the blank line that would end it, so a server that has received all of it is
    // still waiting for more.
    return "POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
}

TEST(ServerClients, CutsOffARequestPastItsDeadlineAndCapsConnections) {
    ServerOptions options = fixed_network_options();
    options.request_deadline = std::chrono::milliseconds(1000);
    options.max_connections = 2;
    RunningServer server(options);

    {
        // A byte every 100 ms is far within the per-read timeout, but not within the deadline.
        RawClient slow(server.port(), "127.0.0.2");
        const std::string text = slow_request_start();
        const auto start = std::chrono::steady_clock::now();
        bool cut_off = false;
        // At 100 ms a round, 60 rounds take about 6 seconds, so the loop ends even against a
        // server that has no deadline. The text is 79 bytes long, so these rounds do not reach its
        // end.
        for (std::size_t at = 0; at < 60 && !cut_off; ++at) {
            // Counts as cut off when the server no longer takes bytes, or when it answers or
            // closes. The second call also sets the pace, since it waits up to 100 ms when nothing
            // comes.
            cut_off = !slow.send_text(text.substr(at % text.size(), 1)) ||
                      slow.server_spoke(std::chrono::milliseconds(100));
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(cut_off) << "still reading after " << took.count() << " s";
        // The deadline is 1 second; the rest is room for a loaded machine, and still below the 6
        // seconds of a full loop.
        EXPECT_LT(took.count(), 4.0);
    }
    // With a cap of 2, a slow connection that was still counted would change the number of
    // refusals below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its close reaches the server

    // Beyond the cap, a connection is answered at once, even while it sends nothing.
    std::vector<std::unique_ptr<RawClient>> idle;
    // Four connections against a cap of two, all silent. The two accepted ones get no answer
    // within the short read, as the server is waiting for their request.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.3"));
    int refused = 0;
    for (auto& c : idle) {
        const std::string answer = c->read_answer(std::chrono::milliseconds(500));
        if (answer.rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
            EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
        }
    }
    // 4 connections less the 2 that fit.
    EXPECT_EQ(refused, 2);
    idle.clear();
    // Once they have gone, there is room again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto res = server.client().Post("/api/recognize", R"({"strokes": [[[0, 0]]]})",
                                    "application/json");
    ASSERT_TRUE(res);
    // The single point is too little ink, but a diagnosis comes with 200. That is enough to show
    // that the connection was let in.
    EXPECT_EQ(res->status, 200);
}

}  // namespace

namespace {

// --jobs: recognitions in worker processes of the tool, several at once.
ServerOptions worker_options(const std::string& model, std::size_t jobs) {
    ServerOptions options = fixed_network_options();
    // Replaces the fixed network's dictionary with the one for networks that answer with the width
    // of their input, such as "w = 1 8 3".
    options.dictionary_path = inktex::testing::write_width_dictionary();
    options.model_path = model;
    options.jobs = jobs;
    // Built after both paths are set, because the command contains them.
    options.worker = inktex::workers::tool_worker_command(INKTEX_TOOL, options.model_path,
                                                          options.dictionary_path, 1);
    return options;
}

const std::string& sample_body() {
    // Read from disk once, at the first call, and then shared by reference between the tests.
    static const std::string body =
        read_text(std::string(INKTEX_SOURCE_DIR) + "/tests/web/fixtures/504_em_46.json");
    return body;
}

std::future<std::pair<int, std::string>> post_async(const RunningServer& server, std::string body) {
    // The body moves into the task and the server is referred to, so the caller must keep the
    // server alive until the future is done. -1 stands for a request that got no answer.
    return std::async(std::launch::async, [&server, body = std::move(body)] {
        auto c = server.client();
        auto res = c.Post("/api/recognize", body, "application/json");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    });
}

// The test process's worker children, once `count` of them are inside the spinning
// recognition (running in each of several samples; an idle one sleeps in its read).
bool workers_spinning(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::size_t spinning = 0;
        for (const pid_t child : inktex::testing::child_processes(getpid())) {
            bool running = true;
            // A process that merely wakes for a moment can look busy once, so it must be in state
            // R in four samples, 50 ms apart. The first sample that differs ends the series for
            // that process.
            for (int sample = 0; sample < 4 && running; ++sample) {
                running = inktex::testing::process_state(child) == 'R';
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            spinning += running ? 1 : 0;
        }
        // At least `count`, not exactly. A caller that needs an exact number has to check it
        // itself.
        if (spinning >= count) return true;
    }
    return false;
}

TEST(ServerJobs, RecognisesTwoRequestsAtOnce) {
    // Each recognition computes for a while (1200 matrix products, about half a second). One
    // after the other, the two would take at least the sum of the times they spent in the
    // library; that sum, not a separate serial run, is the yardstick, so that a loaded machine
    // slows both sides alike.
    RunningServer server(worker_options(inktex::testing::write_width_network(1200), 2));
    using Clock = std::chrono::steady_clock;
    const auto together = Clock::now();
    // Both are sent before either is waited for, so that they can overlap.
    auto first = post_async(server, sample_body());
    auto second = post_async(server, sample_body());
    double library_ms = 0.0;
    for (auto* answer : {&first, &second}) {
        const auto got = answer->get();
        ASSERT_EQ(got.first, 200) << got.second;
        const json body = json::parse(got.second);
        // The sample is 183 columns wide, and the network spells that number digit by digit.
        // Getting it right shows that the ink was not mixed up between the two workers.
        EXPECT_EQ(body["latex"], "w = 1 8 3");
        library_ms += body["ms"].get<double>();
    }
    const std::chrono::duration<double, std::milli> wall = Clock::now() - together;
    std::printf("two requests at once: %.0f ms, %.0f ms in the library together\n", wall.count(),
                library_ms);
    // Say each recognition takes 500 ms: the sum is 1000, one after the other would take at least
    // that long, and both at once about 500. The bound of 750 lies between the two.
    EXPECT_LT(wall.count(), 0.75 * library_ms);
}

// The scripted network's alternatives of the sample (183 columns wide: d = 0.01), up to the
// request's nbest, alike from the library thread and from a worker process.
TEST(ServerJobs, AnswersAlternativesUpToNbestAsInOneProcess) {
    const std::string model = inktex::testing::write_width_alternatives_network();
    // The full list in order; each request is expected to get a prefix of it.
    const nlohmann::ordered_json all = nlohmann::ordered_json::parse(R"([
        {"latex": "w = 1 8 3", "probability": 0.49}, {"latex": "1 8 3", "probability": 0.26},
        {"latex": "w", "probability": 0.125}])");
    // Parsed so that `nbest` can be added as a member, while the strokes stay those of the
    // fixture.
    json strokes = json::parse(sample_body());
    for (const std::size_t jobs : {1u, 2u}) {
        RunningServer server(worker_options(model, jobs));
        // 0 here means that the member is left out, which is the same as asking for one; sent as a
        // value, 0 would be refused.
        for (const std::size_t nbest : {0u, 1u, 2u, 10u}) {
            json body = strokes;
            if (nbest > 0) body["nbest"] = nbest;
            auto c = server.client();
            const auto res = c.Post("/api/recognize", body.dump(), "application/json");
            ASSERT_TRUE(res) << jobs;
            ASSERT_EQ(res->status, 200) << jobs << ": " << res->body;
            const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(res->body);
            EXPECT_EQ(answer["latex"], "w = 1 8 3") << jobs;
            EXPECT_EQ(answer["probability"], 0.49) << jobs;
            // At least one is listed and at most the three that exist: 0 and 1 give 1, 2 gives 2,
            // and 10 gives 3.
            const std::size_t listed = std::min<std::size_t>(std::max<std::size_t>(nbest, 1), 3);
            EXPECT_EQ(answer["alternatives"],
                      nlohmann::ordered_json(all.begin(), all.begin() + listed))
                << "jobs " << jobs << ", nbest " << nbest << ": " << res->body;
        }
    }
}

TEST(ServerJobs, AWorkerThatDiesFailsItsRequestAlone) {
    // This network answers the sample quickly but spins on the wide ink, so the choice of ink
    // decides whether a worker stays busy.
    RunningServer server(worker_options(inktex::testing::write_width_network(0, 1000), 2));
    auto spinning = post_async(server, inktex::testing::wide_ink_json());
    // The signal below must hit a worker inside a recognition. One killed while idle would fail no
    // request.
    ASSERT_TRUE(workers_spinning(1));
    std::vector<pid_t> killed;
    for (const pid_t child : inktex::testing::child_processes(getpid())) {
        if (inktex::testing::process_state(child) == 'R') {
            killed.push_back(child);
            kill(child, SIGKILL);
        }
    }
    // One worker was computing and the other asleep in its read. Two here would mean that the
    // wrong process was killed as well, and the test would prove nothing about the other worker.
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(spinning.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto failed = spinning.get();
    // 500 and not 503: the recognition itself failed, which is not the same as the server being
    // busy.
    EXPECT_EQ(failed.first, 500);
    // 9 is SIGKILL, the signal sent above, so the message gives the true cause of death.
    EXPECT_NE(json::parse(failed.second)["error"].get<std::string>().find("killed by signal 9"),
              std::string::npos)
        << failed.second;

    // Both workers again: the other one, and a fresh one in place of the one killed.
    for (int i = 0; i < 3; ++i) {
        // Two requests at a time, three times over, so that the work falls to the surviving worker
        // and to its new companion.
        auto a = post_async(server, sample_body());
        auto b = post_async(server, sample_body());
        for (auto* answer : {&a, &b}) {
            const auto got = answer->get();
            EXPECT_EQ(got.first, 200) << got.second;
        }
    }
    // The replacement may still be starting on a loaded machine: wait for it, within a bound.
    std::vector<pid_t> now;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        now = inktex::testing::child_processes(getpid());
        if (now.size() == 2u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(now.size(), 2u);
    // The count alone would not show a replacement, so the killed process must also be gone from
    // the list.
    EXPECT_EQ(std::find(now.begin(), now.end(), killed[0]), now.end());
}

TEST(ServerJobs, KeepsTheQueueBoundAndDeadlineWithBusyWorkers) {
    ServerOptions options = worker_options(inktex::testing::write_width_network(0, 1000), 2);
    options.queue_capacity = 1;
    options.max_queue_wait = std::chrono::milliseconds(1500);
    // Held by pointer so that the test can destroy it at a moment of its choice and measure how
    // long that takes.
    auto server = std::make_unique<RunningServer>(options);

    // Both workers inside a minute-long recognition, one more request waiting.
    auto running_a = post_async(*server, inktex::testing::wide_ink_json());
    auto running_b = post_async(*server, inktex::testing::wide_ink_json());
    // Both workers must be busy before the third request is sent; otherwise it would be taken at
    // once and would not fill the single waiting place.
    ASSERT_TRUE(workers_spinning(2));
    auto waiting = post_async(*server, sample_body());
    while (server->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto c = server->client();
    const auto refused = c.Post("/api/recognize", sample_body(), "application/json");
    ASSERT_TRUE(refused);
    // Two running and one waiting use up all the room, so a fourth is refused without waiting for
    // the deadline.
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");

    // At the deadline every one of them is answered, whatever the workers do.
    for (auto* answer : {&running_a, &running_b, &waiting}) {
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // The running requests get 503 as well: the limit on waiting covers the whole time until
        // an answer, not just the time in the queue.
        EXPECT_EQ(answer->get().first, 503);
    }
    // Ending the server does not wait for the recognitions still running.
    const auto ending = std::chrono::steady_clock::now();
    // All three tasks have answered by now, so none of them still refers to the server.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(5));
    // The workers must have been ended and reaped by the time the destructor returns, even those
    // in the middle of a recognition.
    EXPECT_TRUE(inktex::testing::child_processes(getpid()).empty());
}

}  // namespace

namespace {

// Requests whose framing the server must refuse, each on a connection of its own: one answer,
// then the connection ends, whatever follows the refused bytes.
class ServerFraming : public ServerHttp {
protected:
    // What the server answers until it closes; the sender keeps sending for as long as the
    // server takes bytes, as a flooding client would.
    static std::string exchange(const std::string& request, const char* source = "127.0.0.1") {
        RawClient client(server_->port(), source);
        // Sending has a thread of its own because a large request can fill the socket's buffers
        // and block, while the answer has to be read at the same time.
        std::thread sender([&] { client.send_text(request); });
        std::string answer = client.read_answer(std::chrono::seconds(5));
        // The sender returns once all is sent or the server has closed. It refers to `client` and
        // `request`, so it must have ended before this function does.
        sender.join();
        return answer;
    }
    static std::size_t count_of(const std::string& text, const std::string& what) {
        // Applied to "HTTP/1.1 " this gives the number of answers on one connection, and so shows
        // whether bytes after a refused request were taken as another one.
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(ServerFraming, RefusesHeadersPastTheirSizeOrCountWith431) {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string flood = start;
    for (int i = 0; i < 400000; ++i) flood += "a:b\r\n";  // 2 MB of three-byte fields
    // 150 short fields stay small in bytes, so this row tests the bound on their number. The flood
    // tests both bounds at once, and the long lines test size with just three fields.
    std::string counted = start;
    for (int i = 0; i < 150; ++i) counted += "x" + std::to_string(i) + ": 1\r\n";  // 1.5 KB
    const std::string long_lines = start + "a: " + std::string(9000, 'v') + "\r\nb: " +
                                   std::string(9000, 'v') + "\r\n";
    for (const auto& [what, request] :
         std::vector<std::pair<const char*, std::string>>{{"a flood of short fields", flood + "\r\n"},
                                                          {"too many fields", counted + "\r\n"},
                                                          {"long lines", long_lines + "\r\n"}}) {
        const auto start_time = std::chrono::steady_clock::now();
        const std::string answer = exchange(request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << what << ": " << answer.substr(0, 200);
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << what;
        // Below the 5 seconds for which `exchange` reads: a server that answered but kept the
        // connection open would use up the full 5 and fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(4)) << what;
    }
    // Within both bounds a request is answered.
    std::string fine = start;
    // 90 fields, with Host and Connection, make 92. "Connection: close" lets the read end with the
    // answer instead of after its full wait.
    for (int i = 0; i < 90; ++i) fine += "x" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(exchange(fine + "Connection: close\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerFraming, AnswersOneRequestAndClosesWhereTheFramingIsBad) {
    // A complete request that is put where a refused one has its body or its rest. If the server
    // ever ran it, its answer would contain "inktex", which nothing else here would bring.
    const std::string version = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string post =
        "POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    // After each of these heads the server cannot know, or does not want to find out, where the
    // next request begins, so closing is the one sound way on. A length and a chunked encoding
    // together are tried in both orders, since a parser that lets the first or the last one win
    // would pass just one of them.
    const std::vector<Case> cases = {
        // The body of a refused request must not run as a request of its own.
        {"a refused request's body", "POST /api/recognize HTTP/1.1\r\nHost: evil.example\r\n"
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(version.size()) + "\r\n\r\n" + version, "403"},
        {"a refused type's body", "POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: text/plain\r\nContent-Length: " +
             std::to_string(version.size()) + "\r\n\r\n" + version, "415"},
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 5\r\n\r\n{}" + version,
         "400"},
        {"a length beside chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0\r\n\r\n" + version, "400"},
        {"chunked beside a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
             "0\r\n\r\n" + version, "400"},
        {"an encoding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + version, "400"},
        {"a bad request line", "GARBAGE\r\n" + version + version, "400"},
        {"a request line with a bad version", "GET / HTTX/1.1\r\nHost: 127.0.0.1\r\n\r\n" + version,
         "400"},
        // No Content-Length and no Transfer-Encoding: the body is empty, at once.
        {"a POST without a length", post + "\r\n" + version, "411"},
        // A client that waits for 100 Continue before sending too much is refused then.
        {"100-continue beyond the limit", post + "Content-Length: 2097152\r\n"
             "Expect: 100-continue\r\n\r\n", "413"},
    };
    for (const Case& c : cases) {
        const auto start_time = std::chrono::steady_clock::now();
        const std::string answer = exchange(c.request);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
            << c.what << ": " << answer;
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.what << ": " << answer;
        // The status line could be right and the trailing request still have been run; its text
        // must not appear anywhere.
        EXPECT_EQ(answer.find("\"inktex\""), std::string::npos) << c.what << ": " << answer;
        // `exchange` would read for 5 seconds on an open connection, so less than 2 shows that the
        // server closed it and did not wait for more.
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(2))
            << c.what << ": not answered and closed at once";
    }
}

TEST_F(ServerFraming, AnswersAHundredContinueWithinTheLimit) {
    const std::string body = R"({"strokes": [[[0, 0], [5, 5]]]})";
    RawClient client(server_->port(), "127.0.0.1");
    // The head goes out alone. The body follows only after the interim answer, as a client that
    // asks for 100 Continue does it.
    ASSERT_TRUE(client.send_text(
        "POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nExpect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(client.server_spoke(std::chrono::seconds(3)));
    std::string interim;
    char buffer[64];
    // The interim answer is 25 bytes, which fits the buffer. The final answer cannot be mixed into
    // it, because the body has not been sent yet.
    const ssize_t n = recv(client.fd(), buffer, sizeof(buffer), 0);
    if (n > 0) interim.assign(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
    ASSERT_TRUE(client.send_text(body));
    // The two parts are joined so that the search covers all that the server sent.
    const std::string answer = interim + client.read_answer(std::chrono::seconds(5));
    EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << answer;
}

TEST_F(ServerFraming, ServesAFileWholeWhateverRangeIsAsked) {
    std::string ranges = "bytes=";
    // 1001 ranges in all, each asking for the whole file. Answered one by one, they would turn a
    // small request into a large amount of work and output.
    for (int i = 0; i < 1000; ++i) ranges += "0-,";
    ranges += "0-";
    auto c = server_->client();
    for (const std::string& range : {ranges, std::string("bytes=0-3,2-5"), std::string("bytes=0-3")}) {
        const auto res = c.Get("/app.js", {{"Range", range}});
        ASSERT_TRUE(res) << range.substr(0, 20);
        // Plain 200 with the complete file, not 206: a server may ignore a Range header, and this
        // one does so even for a single simple range.
        EXPECT_EQ(res->status, 200) << range.substr(0, 20);
        EXPECT_EQ(res->body, "console.log(1);") << range.substr(0, 20);
    }
}

// Raises the soft limit on open files to the hard one: a test of many clients holds both ends.
void allow_many_files() {
    rlimit files{};
    // A process may raise its soft limit up to the hard one without special rights. A failure is
    // ignored here and would show in the test as a client that does not connect.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

TEST(ServerClients, AnswersNormalClientsBeside500SlowOnesFromOneAddressOrMany) {
    // Both ends of the 500 connections live in this process, which takes about 1000 descriptors,
    // close to a common soft limit of 1024.
    allow_many_files();
    ServerOptions options = fixed_network_options();
    RunningServer server(options);
    // 250 from one address and 250 from ten others, each sending a header byte at a time.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 500; ++i) {
        const std::string source = i < 250 ? "127.0.0.2" : "127.0.0." + std::to_string(3 + i % 10);
        slow.push_back(std::make_unique<RawClient>(server.port(), source.c_str()));
        ASSERT_TRUE(slow.back()->connected()) << i;
        // The first letter of POST: a request that has begun and never gets any further.
        slow.back()->send_text("P");
    }
    // Gives the server time to take in all the connections, so that the normal clients really come
    // after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string body = R"({"strokes": [)" + stroke_json(40) + "]}";
    // An address with 250 slow clients, one with 25, and one with none. A limit per address must
    // not shut out a normal client that shares its address with slow ones.
    for (const char* source : {"127.0.0.2", "127.0.0.7", "127.0.0.1"}) {
        RawClient normal(server.port(), source);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(normal.send_text("POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Type: application/json\r\nConnection: close\r\n"
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body));
        const std::string answer = normal.read_answer(std::chrono::seconds(5));
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << source << ": " << answer;
        EXPECT_LT(took.count(), 3000.0) << source;
        std::printf("a client from %s answered in %.1f ms beside 500 slow ones\n", source,
                    took.count());
    }
    // The slow ones are still connected, waiting for the rest of their request.
    int answered = 0;
    // No waiting here: anything that arrived, a close included, counts. A server that made room by
    // dropping the slow clients would show up in this number.
    for (auto& c : slow) answered += c->server_spoke(std::chrono::milliseconds(0)) ? 1 : 0;
    EXPECT_EQ(answered, 0);
}

}  // namespace

namespace {

// GET /api/health: its status, and the JSON's "ready".
std::pair<int, int> health_of(const RunningServer& server) {
    auto c = server.client();
    const auto res = c.Get("/api/health");
    // No answer gives -1 for both, which equals no real status or count.
    if (!res) return {-1, -1};
    // With exceptions turned off, a body that is not JSON gives a discarded value. That is no
    // object, so `ready` becomes -1 and the test fails on a comparison instead of a throw.
    const json body = json::parse(res->body, nullptr, false);
    return {res->status, body.is_object() && body.contains("ready") ? body["ready"].get<int>() : -1};
}

bool healthy_within(const RunningServer& server, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // The status alone decides. Each round makes a new connection and is followed by a short
        // pause, until `wait` has passed.
        if (health_of(server).first == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A worker that never answers, because its network loops or because it was stopped, is killed
// at the recognition's deadline and replaced: the request gets 503 and the next one an answer.
TEST(ServerJobs, KillsAndReplacesAWorkerPastTheRecognitionDeadline) {
    // One worker, so that the request is sure to meet the hung one and its successor is easy to
    // tell.
    ServerOptions options = worker_options(inktex::testing::write_width_network(0, 1000), 1);
    // Long enough for the fresh worker's first answer on a loaded machine under the sanitizers.
    options.recognition_deadline = std::chrono::milliseconds(2500);
    options.max_queue_wait = std::chrono::seconds(20);  // the deadline, not the queue, answers
    RunningServer server(options);
    ASSERT_EQ(health_of(server), std::make_pair(200, 1));

    for (const std::string how : {"a network that loops", "a worker stopped by SIGSTOP"}) {
        // The second round begins with the worker that replaced the first, which has to be ready
        // before it can be stopped.
        ASSERT_TRUE(healthy_within(server, std::chrono::seconds(30))) << how;
        const std::vector<pid_t> before = server.worker_pids();
        ASSERT_EQ(before.size(), 1u) << how;
        std::string ink = inktex::testing::wide_ink_json();
        if (how == "a worker stopped by SIGSTOP") {
            ink = sample_body();
            // A signal takes effect at some later moment, so the loop waits until the system shows
            // the process as stopped. A request sent earlier might still be answered.
            kill(before[0], SIGSTOP);
            while (inktex::testing::process_state(before[0]) != 'T') {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        const auto start = std::chrono::steady_clock::now();
        auto hung = post_async(server, ink);
        ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready) << how;
        const auto [status, body] = hung.get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, 503) << how << ": " << body;
        // A full queue is answered with 503 too, so the text has to show that this one came from
        // the deadline.
        EXPECT_NE(body.find("deadline"), std::string::npos) << how << ": " << body;
        // The deadline is 2.5 seconds. The bound leaves room for a slow machine and stays far
        // below the 20 seconds of the queue limit, which therefore cannot be what answered.
        EXPECT_LT(took.count(), 7.0) << how;

        // A fresh worker in its place answers the next recognition.
        EXPECT_TRUE(healthy_within(server, std::chrono::seconds(30))) << how;
        const std::vector<pid_t> after = server.worker_pids();
        ASSERT_EQ(after.size(), 1u) << how;
        // Another process id shows that the hung worker was replaced and not woken up again.
        EXPECT_NE(after[0], before[0]) << how;
        const auto next = post_async(server, sample_body()).get();
        EXPECT_EQ(next.first, 200) << how << ": " << next.second;
    }
}

// A balancer that keeps requests away from an unhealthy server would never send the
// recognition that finds a stopped worker: the health check fails, and replaces it.
TEST(ServerJobs, FailsItsHealthCheckWhileNoWorkerCanAnswerAndRecovers) {
    ServerOptions options = worker_options(inktex::testing::write_width_network(0, 1000), 2);
    options.recognition_deadline = std::chrono::milliseconds(1000);
    RunningServer server(options);
    // The pair is the HTTP status and the number of workers ready to answer, here both of them.
    ASSERT_EQ(health_of(server), std::make_pair(200, 2));

    // Both workers stopped while idle.
    const std::vector<pid_t> stopped = server.worker_pids();
    ASSERT_EQ(stopped.size(), 2u);
    // Both are signalled first and waited for afterwards, so that neither is left running while
    // the other is already stopped.
    for (const pid_t pid : stopped) kill(pid, SIGSTOP);
    for (const pid_t pid : stopped) {
        while (inktex::testing::process_state(pid) != 'T') {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // No recognition is sent before this, so the health check itself has to find out that neither
    // worker answers.
    const auto [status, ready] = health_of(server);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(ready, 0);

    // The workers stay stopped, as nothing here sends them SIGCONT. The server can become healthy
    // again only by starting new ones.
    EXPECT_TRUE(healthy_within(server, std::chrono::seconds(30)));
    const std::vector<pid_t> now = server.worker_pids();
    for (const pid_t pid : stopped) {
        EXPECT_EQ(std::find(now.begin(), now.end(), pid), now.end()) << "a stopped one stays";
    }
    const auto next = post_async(server, sample_body()).get();
    EXPECT_EQ(next.first, 200) << next.second;
}

// The worker's bound on an answer holds for every --jobs, one process or several.
TEST(ServerJobs, RefusesAnAnswerOverOneMebibyteWhateverTheJobs) {
    ServerOptions base = fixed_network_options();
    // Index 5 comes twice and stands for a text of 600000 letters, so the answer is over 1200000
    // bytes, beyond the bound of 1048576, while a single one would fit.
    base.model_path = inktex::testing::write_fixed_index_network("5, 5, 0");
    base.dictionary_path = inktex::testing::write_temp_file(std::string(600000, 'a') + "\t5\n");
    for (const std::size_t jobs : {1u, 2u}) {
        ServerOptions options = base;
        options.jobs = jobs;
        options.worker = inktex::workers::tool_worker_command(INKTEX_TOOL, options.model_path,
                                                              options.dictionary_path, 1);
        RunningServer server(options);
        const auto [status, body] = post_async(server, sample_body()).get();
        EXPECT_EQ(status, 500) << "jobs " << jobs;
        // The refusal names the bound. The printed body is cut to 300 characters so that a failure
        // does not fill the log with the long answer.
        EXPECT_NE(body.find("beyond the 1048576 a worker sends"), std::string::npos)
            << "jobs " << jobs << ": " << body.substr(0, 300);
    }
}

}  // namespace

namespace {

// `inktex serve` in a process of its own: the tool's flag reaches the server.
TEST(ServeCommand, AnswersARecognitionPastItsTimeoutFlagWith503) {
    const std::string model = inktex::testing::write_width_network(0, 1000);
    const std::string dictionary = inktex::testing::write_width_dictionary();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        // Port 0 again asks for a free port, so the test has to learn the number from what the
        // command prints. The timeout of one second is the flag under test.
        execl(INKTEX_TOOL, "inktex", "serve", "--port", "0", "--model", model.c_str(), "--dict",
              dictionary.c_str(), "--recognition-timeout", "1", static_cast<char*>(nullptr));
        // Reached only if the command could not be started. `_exit` leaves without running the
        // test program's exit handlers or flushing its copied output a second time.
        _exit(127);
    }
    // As long as this process kept a writing end open, a read would not see the end of the output
    // when the child dies.
    close(out[1]);
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t at = std::string::npos;
    // Reads until the address and a slash after it are there. Without the slash, a piece ending in
    // the middle of the number could give a port that is too short.
    while ((at = seen.find("127.0.0.1:")) == std::string::npos ||
           seen.find('/', at) == std::string::npos) {
        pollfd ready{out[0], POLLIN, 0};
        char buffer[256];
        // The poll wakes at least once a second, so the limit of 60 seconds is noticed even if the
        // child prints nothing.
        if (std::chrono::steady_clock::now() > until || poll(&ready, 1, 1000) < 0) break;
        const ssize_t n = ready.revents ? read(out[0], buffer, sizeof buffer) : 0;
        // Ready but nothing to read means that the child has closed its output, most likely by
        // ending, and no address will come.
        if (ready.revents && n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    close(out[0]);
    const int port = at == std::string::npos ? 0 : std::atoi(seen.c_str() + at + 10);
    // Ends the child and collects its status on every way out of the test, including a failed
    // assertion. It is therefore set up before the first one that can fail.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_GT(port, 0) << seen;

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    const auto start = std::chrono::steady_clock::now();
    const auto res = c.Post("/api/recognize", inktex::testing::wide_ink_json(), "application/json");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << res->body;
    EXPECT_NE(res->body.find("deadline"), std::string::npos) << res->body;
    // The flag gives one second; the bound leaves some room, and the looping network would
    // otherwise keep the request much longer.
    EXPECT_LT(took.count(), 5.0);
}

}  // namespace
