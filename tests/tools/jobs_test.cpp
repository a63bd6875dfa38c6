// --jobs: recognising in worker processes. The same output as in one process, a worker that
// dies failing its own request alone, and no worker outliving its parent.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ink/ink.h"
#include "support/test_support.h"
#include "workers/channel.h"
#include "workers/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inktex::testing::child_processes;
using inktex::testing::process_state;
using inktex::testing::read_file;
using inktex::testing::temp_path;
using inktex::testing::write_temp_file;
using inktex::workers::WorkerPool;

// Compares the tool's output with several worker processes to that with one, and kills processes
// to see that a failure stays with its own request. Most tests use small networks whose answer
// depends on the width of the ink, so an answer given to the wrong input would show. A variant
// that computes for about a minute on one very wide ink holds a worker inside a request long
// enough to be found through /proc and killed. Some tests run the whole tool, in the background
// when its workers must be reached; others drive WorkerPool directly. Waiting is done by polling
// against a deadline, so a hang becomes a failure.
const std::string kData = INKTEX_TEST_DATA_DIR;

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text none, so the
// counts below are counts of printed lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

inktex::testing::CommandRun run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), INKTEX_TOOL);
    return inktex::testing::run_command(args);
}

// The tool started in the background, so that a test can reach its worker processes; killed
// when the test ends before it did.
class Background {
public:
    // Output goes to files rather than pipes, so the tool cannot block on a full pipe and a test
    // can read what has been printed so far at any time.
    explicit Background(std::vector<std::string> args)
        : out_path_(temp_path(".out")), err_path_(temp_path(".err")) {
        args.insert(args.begin(), INKTEX_TOOL);
        // The pointers refer to the strings in `args`, so the vector must not change from here
        // until the spawn.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns its error instead of setting errno and may leave the pid undefined
        // on failure; -1 makes the other members treat the process as never started.
        if (posix_spawn(&pid_, INKTEX_TOOL, &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Background() {
        // Once exit_code_ is set the process has been reaped and its number may belong to another
        // one, so it must not be signalled. The wait after the kill keeps a zombie from staying
        // behind.
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process a second time.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    // Its exit code (-1 for a signal) once it has ended within `wait`, else nothing.
    std::optional<int> wait_for(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        // The state is checked before the deadline, so even a wait of zero looks once. A known
        // exit code is returned at once on later calls, and a process that never started gives
        // nothing without waiting.
        while (!exit_code_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Death by a signal is stored as -1, which is still a value: a test that only asks
                // whether the tool ended gets yes for a killed one too.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() >= until) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return exit_code_;
    }

private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Polls `ready` every 20 ms for at most `wait`.
template <class Ready>
bool eventually(std::chrono::milliseconds wait, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Tested before the deadline, so `ready` is called at least once, and what it captured
        // holds the state of the last call.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A worker inside the spinning recognition: running in each of several samples, where an
// idle one sleeps in its read.
std::optional<pid_t> spinning_child(pid_t parent) {
    for (int round = 0; round < 250; ++round) {
        for (const pid_t child : child_processes(parent)) {
            bool running = true;
            // A worker must be seen running five times, 60 ms apart, to count. An idle one drops
            // out at its first sample, so it costs 60 ms, while the spinning one takes 300 ms to
            // confirm.
            for (int sample = 0; sample < 5 && running; ++sample) {
                running = process_state(child) == 'R';
                std::this_thread::sleep_for(60ms);
            }
            if (running) return child;
        }
    }
    return std::nullopt;
}

bool ended(pid_t pid) {
    const char state = process_state(pid);
    // A zombie counts as ended: a worker whose parent was killed passes to another process, and
    // its entry stays until that one collects it.
    return state == '\0' || state == 'Z';
}

std::vector<InkPoint> records_of(const std::string& json) {
    return inktex::ink::to_records(inktex::ink::parse_json(json, "test ink"));
}

// The width network answers "w = <digits>" with the feature image's width, so each input has
// an answer of its own, and spins on the wide ink.
class JobsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dictionary_ = inktex::testing::write_width_dictionary();
        model_ = inktex::testing::write_width_network();
        // Spins from 1000 columns on. The wide ink is exactly that wide and the bundled samples
        // reach at most 744, so the same network answers every sample at once and hangs on the
        // wide ink alone.
        spinning_model_ = inktex::testing::write_width_network(0, 1000);
    }
    static std::vector<std::string> with(const std::string& model, const std::string& command,
                                         std::vector<std::string> rest) {
        // The command comes first and the fixed options next, so `rest` can hold a test's own
        // options followed by its input paths.
        std::vector<std::string> args = {command, "--model", model, "--dict", dictionary_};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    static inktex::workers::WorkerCommand worker(const std::string& model) {
        return inktex::workers::tool_worker_command(INKTEX_TOOL, model, dictionary_, 1);
    }
    static std::string dictionary_;
    static std::string model_;
    static std::string spinning_model_;
};
std::string JobsTest::dictionary_;
std::string JobsTest::model_;
std::string JobsTest::spinning_model_;

// The eval table without its three millisecond columns, which differ from run to run.
std::string without_milliseconds(const std::string& table) {
    std::string kept;
    for (const std::string& line : lines(table)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        // Accepts digits and points only, so a heading or a word in the last columns leaves the
        // line whole.
        auto number = [](const std::string& f) {
            return !f.empty() && f.find_first_not_of("0123456789.") == std::string::npos;
        };
        const std::size_t n = fields.size();
        // Cuts three fields only when all three are numbers and something stands before them: "a 3
        // 12.5 13.0 20.1" becomes "a 3". The fields are joined again with single blanks, since the
        // padding may change with the width of the times removed.
        if (n >= 4 && number(fields[n - 1]) && number(fields[n - 2]) && number(fields[n - 3])) {
            fields.resize(n - 3);
        }
        for (const std::string& f : fields) kept += f + " ";
        kept += "\n";
    }
    return kept;
}

std::string without_milliseconds_json(const std::string& json_lines) {
    std::string kept;
    for (const std::string& line : lines(json_lines)) {
        nlohmann::json object = nlohmann::json::parse(line);
        // The time must be present and numeric before it is dropped, for failed inputs too.
        // Parsing and printing again also sorts the keys, so the comparison does not depend on
        // their order.
        EXPECT_TRUE(object["ms"].is_number()) << line;
        object.erase("ms");
        kept += object.dump() + "\n";
    }
    return kept;
}

TEST_F(JobsTest, WorkersGiveTheOutputOfOneProcess) {
    // Both sample folders, and the two failures a run meets: an unreadable file and a
    // diagnostic answer.
    const std::string odd = temp_path("-odd");
    fs::create_directories(odd);
    // The second point has one coordinate instead of two, so this file fails in the reader; the
    // one below can be read but holds only two points, which is too little to recognise.
    std::ofstream(odd + "/broken.inkml") << "<ink><trace>1 2, 3</trace></ink>";
    std::ofstream(odd + "/too_little.json") << R"({"strokes": [[[0, 0], [9, 9]]], "truth": "x"})";
    const std::vector<std::string> inputs = {kData + "/crohme", kData + "/sources", odd};
    const std::string errors = temp_path(".tsv");

    struct Outputs {
        int text_code, json_code, eval_code;
        std::string text, text_err, json, eval, errors;
    };
    // Runs recognize as text, recognize as JSON and eval on the same inputs. The eval runs share
    // one errors file, so it is read before the next call overwrites it.
    auto outputs = [&](const std::string& jobs) {
        std::vector<std::string> args = {"--jobs", jobs};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const auto text = run_tool(with(model_, "recognize", args));
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.begin(), "--json");
        const auto json = run_tool(with(model_, "recognize", json_args));
        std::vector<std::string> eval_args = args;
        eval_args.insert(eval_args.begin(), {"--errors", errors});
        const auto eval = run_tool(with(model_, "eval", eval_args));
        return Outputs{text.exit_code, json.exit_code, eval.exit_code, text.out, text.err,
                       without_milliseconds_json(json.out), without_milliseconds(eval.out),
                       read_file(errors)};
    };

    const Outputs one = outputs("1");
    // Of the twelve inputs ten are recognised. The two failures turn the exit code to 1 and print
    // no line of text, but the errors table lists them, which gives its header and twelve rows.
    EXPECT_EQ(one.text_code, 1);
    EXPECT_EQ(lines(one.text).size(), 10u) << one.text;
    EXPECT_NE(one.text.find(kData + "/sources/18_em_0.inkml\tw = 7 4 4\n"), std::string::npos)
        << one.text;
    EXPECT_EQ(lines(one.errors).size(), 13u) << one.errors;  // a header, every input
    for (const char* jobs : {"3", "0"}) {
        const Outputs many = outputs(jobs);
        EXPECT_EQ(many.text_code, one.text_code) << jobs;
        EXPECT_EQ(many.json_code, one.json_code) << jobs;
        EXPECT_EQ(many.eval_code, one.eval_code) << jobs;
        // Workers may finish in any order, so equal text also shows that results are printed in
        // the order of the inputs.
        EXPECT_EQ(many.text, one.text) << jobs;
        EXPECT_EQ(many.text_err, one.text_err) << jobs;
        EXPECT_EQ(many.json, one.json) << jobs;
        EXPECT_EQ(many.eval, one.eval) << jobs;
        EXPECT_EQ(many.errors, one.errors) << jobs;
    }
}

// The alternatives of each answer travel from a worker process as they come from the library
// of the tool's own process: every input's own, in its order, and to four decimals.
TEST_F(JobsTest, AlternativesAreTheSameFromWorkersAsFromOneProcess) {
    const std::string model = inktex::testing::write_width_alternatives_network();
    const std::string too_little =
        write_temp_file(R"({"strokes": [[[0, 0], [9, 9]]]})", ".json");
    // The refused input stands last, so its JSON object is the last line of the output.
    const std::vector<std::string> inputs = {kData + "/crohme", kData + "/sources", too_little};
    auto run = [&](const std::string& jobs, std::vector<std::string> options) {
        options.insert(options.end(), {"--jobs", jobs});
        options.insert(options.end(), inputs.begin(), inputs.end());
        return run_tool(with(model, "recognize", options));
    };
    const std::string sample = kData + "/sources/18_em_0.inkml";  // 744 columns: d = 0.02

    for (const char* jobs : {"1", "2"}) {
        // Text: the answer's line with its probability, the further alternatives after it.
        const auto text = run(jobs, {"--nbest", "3"});
        EXPECT_EQ(text.exit_code, 1) << jobs << ": the too little input\n" << text.err;
        const std::vector<std::string> out = lines(text.out);
        // Ten samples with three lines each; the refused input prints nothing here. In the sample
        // checked next, 744 = 7 * 106 + 2 gives d = 0.02 and so the probabilities 0.5 - 0.02 =
        // 0.48, 0.25 + 0.02 = 0.27 and 0.125.
        EXPECT_EQ(out.size(), 30u) << jobs << "\n" << text.out;
        EXPECT_NE(text.out.find(sample + "\t0.4800\tw = 7 4 4\n\t0.2700\t7 4 4\n\t0.1250\tw\n"),
                  std::string::npos)
            << jobs << "\n" << text.out;
        const auto plain = run(jobs, {});
        // Without --nbest each sample has one line, with no probability column.
        EXPECT_EQ(lines(plain.out).size(), 10u) << jobs << "\n" << plain.out;
        EXPECT_NE(plain.out.find(sample + "\tw = 7 4 4\n"), std::string::npos) << plain.out;
        // K beyond what the network returns lists what it returns.
        EXPECT_EQ(run(jobs, {"--nbest", "32"}).out, text.out) << jobs;

        // JSON, compact: K limits the array, the answer first with its probability.
        const auto json = run(jobs, {"--json", "--nbest", "2", "--format", "compact"});
        const std::vector<std::string> objects = lines(json.out);
        // JSON reports the refused input as well, so there are eleven objects where the text has
        // ten answers.
        ASSERT_EQ(objects.size(), 11u) << jobs << "\n" << json.out;
        nlohmann::json answer;
        for (const std::string& line : objects) {
            const nlohmann::json object = nlohmann::json::parse(line);
            if (object["path"] == sample) answer = object;
        }
        EXPECT_EQ(answer["latex"], "w=744") << jobs;
        // An exact comparison, which holds because the tool prints four decimals; a
        // single-precision 0.48 written out in full would not equal this number.
        EXPECT_EQ(answer["probability"], 0.48) << jobs;
        EXPECT_EQ(answer["alternatives"],
                  nlohmann::json::parse(R"([{"latex": "w=744", "probability": 0.48},
                                            {"latex": "744", "probability": 0.27}])"))
            << jobs;
        const nlohmann::json refused = nlohmann::json::parse(objects.back());
        EXPECT_EQ(refused["status"], "too_little");
        EXPECT_TRUE(refused["probability"].is_null()) << refused;
        EXPECT_EQ(refused["alternatives"], nlohmann::json::array()) << refused;
    }
    // Compares everything but the times, so the alternatives of every input are covered and not
    // just those of the one sample.
    EXPECT_EQ(without_milliseconds_json(run("2", {"--json", "--nbest", "3"}).out),
              without_milliseconds_json(run("1", {"--json", "--nbest", "3"}).out));
    const auto compact = run("1", {"--nbest", "2", "--format", "compact"});
    EXPECT_NE(compact.out.find(sample + "\t0.4800\tw=744\n\t0.2700\t744\n"), std::string::npos)
        << compact.out;
}

TEST_F(JobsTest, JobsIsACountFromZeroTo256) {
    const std::string sample = kData + "/crohme/RIT_2014_233.inkml";
    for (const char* command : {"recognize", "eval", "serve"}) {
        // The nearest values outside the range on both sides, a word and an empty string. run_tool
        // waits for the tool to end, so `serve` too has to refuse the count before it starts to
        // listen.
        for (const char* count : {"-1", "257", "two", ""}) {
            std::vector<std::string> args = {command, "--jobs", count};
            if (std::string(command) != "serve") args.push_back(sample);
            const auto run = run_tool(args);
            EXPECT_EQ(run.exit_code, 2) << command << " --jobs '" << count << "'\n" << run.err;
            EXPECT_NE(run.err.find("--jobs"), std::string::npos) << command << "\n" << run.err;
        }
    }
    // Workers that cannot load the network are a set-up error, as in one process.
    const auto unloadable = run_tool({"recognize", "--jobs", "2", "--model", dictionary_, "--dict",
                                      dictionary_, kData + "/crohme"});
    EXPECT_EQ(unloadable.exit_code, 2);
    EXPECT_NE(unloadable.err.find("cannot load the network " + dictionary_), std::string::npos)
        << unloadable.err;
    // The failure belongs to the whole run and not to an input, so no result is printed for any
    // file.
    EXPECT_EQ(unloadable.out, "");
}

TEST_F(JobsTest, AKilledWorkerFailsItsInputAlone) {
    // The wide ink comes last: once every sample is printed, the worker still running is the
    // one inside it.
    const std::string wide = write_temp_file(inktex::testing::wide_ink_json(), ".json");
    Background tool(with(spinning_model_, "recognize",
                         {"--json", "--jobs", "2", kData + "/crohme", kData + "/sources", wide}));
    ASSERT_GT(tool.pid(), 0);
    // Ten lines are the ten bundled samples. Killing earlier could hit a worker that is still busy
    // with one of them.
    ASSERT_TRUE(eventually(60s, [&] { return lines(tool.out()).size() >= 10; })) << tool.err();
    const std::optional<pid_t> spinning = spinning_child(tool.pid());
    ASSERT_TRUE(spinning) << "no worker inside the wide ink";
    kill(*spinning, SIGKILL);

    // Compared as an optional, so a tool that is still running after 30 s fails here as well. The
    // exit code 1 is that of a run with a failed input, not the 2 of a set-up error.
    ASSERT_EQ(tool.wait_for(30s), std::optional<int>(1)) << tool.err();
    const std::vector<std::string> out = lines(tool.out());
    ASSERT_EQ(out.size(), 11u) << tool.out();
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(nlohmann::json::parse(out[i])["status"], "ok") << out[i];
    }
    const nlohmann::json failed = nlohmann::json::parse(out[10]);
    EXPECT_EQ(failed["path"], wide);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["latex"], "");
    EXPECT_NE(failed["message"].get<std::string>().find("killed by signal 9"), std::string::npos)
        << failed;
}

TEST_F(JobsTest, WorkersEndWithTheirParent) {
    // Once the sample is printed every worker has loaded; then both go into a minute-long
    // recognition, which only the parent's death can cut short.
    const std::string wide = inktex::testing::wide_ink_json();
    // The wide ink is given twice, one for each of the two workers, so neither is idle when the
    // parent dies.
    Background tool(with(spinning_model_, "recognize",
                         {"--jobs", "2", kData + "/crohme/RIT_2014_233.inkml",
                          write_temp_file(wide, ".json"), write_temp_file(wide, ".json")}));
    ASSERT_GT(tool.pid(), 0);
    ASSERT_TRUE(eventually(60s, [&] { return !tool.out().empty(); })) << tool.err();
    std::vector<pid_t> workers;
    // Both must be running in the same look at /proc; the list is fetched again each time because
    // the workers appear only after the tool has started.
    ASSERT_TRUE(eventually(30s, [&] {
        workers = child_processes(tool.pid());
        return workers.size() == 2 && process_state(workers[0]) == 'R' &&
               process_state(workers[1]) == 'R';
    })) << tool.err();
    // A single look at the state shows one instant only; the pause lets both workers get further
    // into the recognition.
    std::this_thread::sleep_for(300ms);
    // SIGKILL cannot be caught, so the tool has no chance to stop its workers and they have to end
    // without its help.
    kill(tool.pid(), SIGKILL);
    ASSERT_TRUE(tool.wait_for(10s));
    for (const pid_t worker : workers) {
        // Five seconds are far below the minute that the recognition takes, so a worker that
        // simply finished its work cannot pass for one that noticed the death.
        EXPECT_TRUE(eventually(5s, [&] { return ended(worker); }))
            << "worker " << worker << " outlived its parent, state " << process_state(worker);
    }
}

TEST_F(JobsTest, PoolReplacesAWorkerThatDiesMidRequest) {
    const std::vector<InkPoint> wide = records_of(inktex::testing::wide_ink_json());
    const std::vector<InkPoint> sample = inktex::ink::to_records(
        inktex::ink::read_ink_file(kData + "/crohme/RIT_2014_233.inkml"));
    // Declared outside the block so that the pids outlive the pool: its destructor has to end the
    // replacement before the last check.
    std::vector<pid_t> first;
    {
        WorkerPool pool(worker(spinning_model_), 1);
        ASSERT_EQ(pool.start(), "");
        first = pool.pids();
        ASSERT_EQ(first.size(), 1u);

        // recognize blocks until there is an answer, so it runs on a thread of its own while this
        // one finds and kills the worker.
        auto spinning = std::async(std::launch::async, [&] { return pool.recognize(wide); });
        // An idle worker sleeps in its read, so the running state shows that the request has
        // reached it.
        ASSERT_TRUE(eventually(30s, [&] { return process_state(first[0]) == 'R'; }));
        kill(first[0], SIGKILL);
        ASSERT_EQ(spinning.wait_for(30s), std::future_status::ready) << "the request hangs";
        const inktex::workers::WorkerAnswer failed = spinning.get();
        EXPECT_FALSE(failed.answered);
        EXPECT_NE(failed.text.find("killed by signal 9"), std::string::npos) << failed.text;

        // The pool has one worker and that one is dead, so only a replacement can answer. The
        // failed request is not tried again: its caller got the error.
        const inktex::workers::WorkerAnswer next = pool.recognize(sample);
        EXPECT_TRUE(next.answered) << next.text;
        EXPECT_EQ(next.text, "w = 9 9");
        EXPECT_GE(next.milliseconds, 0.0);
        ASSERT_EQ(pool.pids().size(), 1u);
        EXPECT_NE(pool.pids()[0], first[0]) << "a fresh worker";
        // Both the killed worker and its replacement must be gone once the pool is destroyed.
        first.push_back(pool.pids()[0]);
    }
    for (const pid_t pid : first) EXPECT_TRUE(ended(pid)) << pid;
}

TEST_F(JobsTest, IdleWorkersEndWhenTheirChannelCloses) {
    // Held by pointer so that the destruction happens at a chosen moment and can be timed.
    auto pool = std::make_unique<WorkerPool>(worker(model_), 2);
    ASSERT_EQ(pool->start(), "");
    const std::vector<pid_t> pids = pool->pids();
    ASSERT_EQ(pids.size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    pool.reset();
    // The pool kills a worker only after 3 s; one that reads the end of its channel is gone
    // long before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    for (const pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
}

TEST_F(JobsTest, PoolSaysWhyAWorkerDidNotStart) {
    struct Case {
        const char* what;
        inktex::workers::WorkerCommand command;
        std::string message;
    };
    // One case for each stage of a start: the program cannot be run, it runs but ends without
    // loading, and it is a proper worker whose network is refused. The dictionary serves as a file
    // that exists but is no network.
    const std::vector<Case> cases = {
        {"a network that does not load", worker(dictionary_), "init refused them"},
        {"an executable that is not there",
         {"/no/such/inktex", worker(model_).argv},
         "cannot run /no/such/inktex: No such file or directory"},
        {"a program that is no worker", {"/bin/true", {"true"}},
         "exited with status 0 before it had loaded the network"},
    };
    for (const Case& c : cases) {
        WorkerPool pool(c.command, 2);
        const std::string failure = pool.start();
        EXPECT_NE(failure.find(c.message), std::string::npos) << c.what << ": " << failure;
        // start() reports failure by a text that is not empty, and afterwards neither of the two
        // workers may be left in the pool.
        EXPECT_TRUE(pool.pids().empty()) << c.what;
    }
}

// The answer's symbols travel from a worker process as they come from the library of the tool's
// own process, the shipped network's: every symbol, candidate and stroke.
TEST_F(JobsTest, SymbolsAreTheSameFromWorkersAsFromOneProcess) {
    const std::string models = kData + "/../../models";
    auto run = [&](const char* jobs) {
        return run_tool({"recognize", "--json", "--model", models + "/inktex.pt", "--dict",
                         models + "/inktex.dict", "--jobs", jobs, kData + "/crohme"});
    };
    const auto one = run("1");
    ASSERT_EQ(one.exit_code, 0) << one.err;
    // Counted over all answers, because the checks in the loop would pass without looking at
    // anything if every symbol list were empty.
    std::size_t symbols = 0;
    for (const std::string& line : lines(one.out)) {
        const nlohmann::json answer = nlohmann::json::parse(line);
        symbols += answer["symbols"].size();
        for (const nlohmann::json& symbol : answer["symbols"]) {
            EXPECT_TRUE(symbol["strokes"].is_array() && symbol["candidates"].is_array()) << line;
        }
    }
    EXPECT_GT(symbols, 0u) << one.out;
    EXPECT_EQ(without_milliseconds_json(run("2").out), without_milliseconds_json(one.out));
}

TEST(SymbolWire, BytesComeBackAsTheSymbolsAndCutOrForgedOnesAreRefused) {
    using inktex::workers::pack_symbols;
    using inktex::workers::unpack_symbols;
    // The probabilities are sums of powers of two, which floating point holds exactly. The second
    // symbol has an empty name and empty lists, and its index 2 differs from its position 1, so
    // the index has to be carried in the bytes.
    const std::vector<inktex::SymbolReading> symbols = {
        {0, "x", 0.75, {0, 3}, {{"X", 0.125}, {"\\times", 0.0625}}}, {2, "", 1.0, {}, {}}};
    const std::string bytes = pack_symbols(symbols);
    std::vector<inktex::SymbolReading> back;
    ASSERT_TRUE(unpack_symbols(bytes, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].latex, "x");
    EXPECT_EQ(back[0].strokes, (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(back[0].candidates[1].latex, "\\times");
    EXPECT_DOUBLE_EQ(back[0].candidates[1].probability, 0.0625);
    EXPECT_EQ(back[1].index, 2);
    EXPECT_TRUE(unpack_symbols(pack_symbols({}), back));
    EXPECT_TRUE(back.empty());
    // Tries every shorter length, from no bytes at all to one byte short. A refusal must leave the
    // output empty and not holding the symbols read before the cut.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(unpack_symbols(bytes.substr(0, cut), back)) << cut;
        EXPECT_TRUE(back.empty()) << cut;
    }
    // One byte too many is refused too: the symbols must use up the bytes exactly.
    EXPECT_FALSE(unpack_symbols(bytes + "!", back));
    // A count far beyond the bytes is refused before anything is allocated for it.
    std::string forged = bytes;
    // Four bytes of 0xFF give the same number in either byte order, so the forgery does not depend
    // on how the count is stored.
    forged[0] = forged[1] = forged[2] = forged[3] = '\xff';
    EXPECT_FALSE(unpack_symbols(forged, back));
}

}  // namespace
