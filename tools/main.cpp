// inktex: recognise ink files with the library, score it against truth, picture its input.
//
// Exit codes: 0 every input recognised, 1 some inputs failed (unreadable, or a diagnostic
// answer), 2 usage or set-up error (bad options, missing inputs, no network), in every command.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "decode/decode.h"
#include "inference/alternative.h"
#include "ink/ink.h"
#include "ink/latex_tokens.h"
#include "server/answer_json.h"
#include "server/server.h"
#include "tools/batch.h"
#include "tools/evaluation.h"
#include "tools/host.h"
#include "tools/inputs.h"
#include "tools/network_identity.h"
#include "tools/progress.h"
#include "tools/show.h"
#include "tools/threads.h"
#include "workers/worker_loop.h"
#include "workers/worker_pool.h"

namespace {

using namespace inktex::tool;

// Runs one subcommand from command line to exit code. main binds the options of all the
// subcommands to shared variables, parses, sets the thread counts and calls one run_ function.
// recognize and eval first gather files with inputs, then let prepare load the network in this
// process or start a pool of workers, and handle each Recognition in a callback that prints or
// tallies it. serve hands a filled ServerOptions to the server, worker answers its parent process,
// and show draws a picture without a network. Helpers that return false or null have already
// printed the reason, so their callers just return kSetupError.
constexpr int kAllRecognised = 0;
constexpr int kSomeFailed = 1;
constexpr int kSetupError = 2;

// Both strings empty means the shipped network. add_network_options makes CLI11 refuse one without
// the other, and network_files relies on that when it tests the model alone.
struct NetworkOptions {
    std::string model;
    std::string dictionary;
};

void add_network_options(CLI::App& command, NetworkOptions& options) {
    CLI::Option* model = command.add_option("--model", options.model,
                                            "TorchScript network (default: the shipped one)");
    CLI::Option* dict = command.add_option("--dict", options.dictionary,
                                           "symbol dictionary of that network");
    // The requirement runs both ways, so --model without --dict and --dict without --model are
    // both parse errors. A network paired with another network's dictionary would have its outputs
    // read as the wrong symbols.
    model->needs(dict);
    dict->needs(model);
}

// Every command takes --threads, so that one can be written for all of them.
void add_threads_option(CLI::App& command, int& threads) {
    // capture_default_str copies the value `threads` holds at this moment into the help text, so
    // the caller has to set its default before calling this. The same goes for `jobs` in
    // add_jobs_option.
    command.add_option("--threads", threads, "threads for LibTorch, OpenMP and OpenBLAS")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
}

// recognize, eval and serve: how many recognitions run at once, each in a worker process.
void add_jobs_option(CLI::App& command, int& jobs) {
    command
        .add_option("--jobs", jobs,
                    "recognitions at once, each in a worker process of its own with its own "
                    "network and --threads; 1 recognises in this process, 0 one per processor")
        ->check(CLI::Range(0, 256))
        ->capture_default_str();
}

constexpr const char* kInputHelp =
    "ink files, folders searched for .inkml and .json, or - for one document (InkML or JSON) "
    "on standard input";

// Goes to standard error, which leaves standard output to the results, so a pipe reading them
// never meets a message.
void error(const std::string& message) { std::fprintf(stderr, "inktex: %s\n", message.c_str()); }

// The given or the shipped network's files; false after saying why.
bool network_files(const NetworkOptions& options, NetworkFiles& files) {
    files = {options.model, options.dictionary};
    // Testing the model is enough: the options come as a pair, so an empty model means an empty
    // dictionary too, and both are replaced together below.
    if (files.model.empty()) {
        std::vector<std::string> looked_in;
        const std::optional<NetworkFiles> found = find_default_network(looked_in);
        if (!found) {
            std::string where;
            // Each folder gets a line of its own, indented under the message, because there may be
            // several and the user has to check them one by one.
            for (const std::string& folder : looked_in) where += "\n  " + folder;
            error("no default network (inktex.pt and inktex.dict) found; looked in:" + where +
                  "\npass --model FILE --dict FILE");
            return false;
        }
        files = *found;
    }
    return true;
}

// The network's identity and short hash, or why there is none.
std::string describe_network(const std::string& model) {
    // Reading the identity hashes the whole file, so each call costs a full read of the network.
    // An unreadable file gives a sentence instead of an error, which lets --version and eval still
    // print the rest.
    const std::optional<NetworkIdentity> identity = read_network_identity(model);
    return identity ? identity->describe() : model + ": cannot be read";
}

// Gives one line, such as "looked in /a, /b" for two folders; the separator is added only once
// there is text before it.
std::string looked_in_text(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
    return "looked in " + text;
}

// The tool's version, and the network and page it uses without --model and --web.
std::string version_text() {
    // Finding no network or no page is reported as part of the text and is not an error, so
    // --version still exits with 0. The last line has no line feed because CLI11 ends the version
    // output with one.
    std::string text = std::string("inktex ") + INKTEX_VERSION + "\n";
    std::vector<std::string> looked_in;
    if (const std::optional<NetworkFiles> found = find_default_network(looked_in)) {
        text += "network: " + describe_network(found->model) + "\nmodel: " + found->model +
                "\ndictionary: " + found->dictionary + "\n";
    } else {
        text += "network: none found (" + looked_in_text(looked_in) + ")\n";
    }
    // The list is used again for the page; emptied here, it cannot name the network's folders in
    // the page's line.
    looked_in.clear();
    if (const std::optional<std::string> page = find_default_web_dir(looked_in)) {
        text += "page: " + *page;
    } else {
        text += "page: none built (" + looked_in_text(looked_in) + ")";
    }
    return text;
}

// Loads the given or the shipped network; false after saying why.
bool load(const NetworkOptions& options, NetworkFiles* loaded = nullptr) {
    NetworkFiles files;
    if (!network_files(options, files)) return false;
    // Handed out before loading, so `loaded` names the files that were tried even when load
    // returns false.
    if (loaded != nullptr) *loaded = files;
    std::string why;
    if (!load_network(files, &why)) {
        error("cannot load the network " + files.model + " with the dictionary " +
              files.dictionary + ": " + why);
        return false;
    }
    return true;
}

// This tool started again as a worker process of --jobs.
inktex::workers::WorkerCommand worker_command(const NetworkFiles& files, int threads) {
    // /proc/self/exe is Linux's link to the running executable, so the workers run this same
    // binary however the tool was called and whatever PATH holds. The files passed are already
    // resolved, which spares each worker the search for the default network.
    return inktex::workers::tool_worker_command("/proc/self/exe", files.model, files.dictionary,
                                                threads);
}

// The worker processes for `jobs` recognitions at once, started and loaded; null after saying
// why when they do not start.
std::unique_ptr<inktex::workers::WorkerPool> start_workers(const NetworkFiles& files,
                                                           std::size_t jobs, int threads) {
    auto pool =
        std::make_unique<inktex::workers::WorkerPool>(worker_command(files, threads), jobs);
    // start returns an empty string on success and otherwise the reason, which is printed in the
    // same words load uses. The user therefore sees one kind of message whether the network failed
    // here or in a worker.
    const std::string failure = pool->start();
    if (!failure.empty()) {
        error("cannot load the network " + files.model + " with the dictionary " +
              files.dictionary + ": " + failure);
        return nullptr;
    }
    return pool;
}

// Loads the network here for one recognition at a time, or starts worker processes for more;
// false after saying why. `pool` stays null for the first.
bool prepare(const NetworkOptions& options, std::size_t inputs, int jobs, int threads,
             std::unique_ptr<inktex::workers::WorkerPool>& pool, NetworkFiles* used = nullptr) {
    // There are never more workers than inputs, as each worker holds its own copy of the network.
    // With --jobs 8 and 3 files this gives 3 workers; with --jobs 8 and 1 file it gives 1, and the
    // network is loaded here without a pool.
    const std::size_t workers = std::min<std::size_t>(resolved_jobs(jobs), inputs);
    if (workers <= 1) return load(options, used);
    NetworkFiles files;
    if (!network_files(options, files)) return false;
    // eval needs the resolved files afterwards to name the network in its summary, also when the
    // recognising is done by the pool.
    if (used != nullptr) *used = files;
    pool = start_workers(files, workers, threads);
    return pool != nullptr;
}

// Files of the arguments; false after saying why when there is nothing to do.
bool inputs(const std::vector<std::string>& arguments, std::vector<InputFile>& files) {
    // Standard input holds one document: a second "-" would read nothing.
    if (std::count(arguments.begin(), arguments.end(), kStandardInput) > 1) {
        error("- (standard input) may be given once");
        return false;
    }
    std::vector<std::string> missing;
    files = collect_inputs(arguments, missing);
    // All missing arguments are named before giving up, so that the user can correct them in one
    // go. Nothing is recognised when even one is missing, although the other inputs may exist.
    for (const std::string& path : missing) error(path + ": no such file or folder");
    if (!missing.empty()) return false;
    // Reached when the arguments exist but the folders among them hold no ink files. Stopping here
    // also means that prepare is never called with zero inputs.
    if (files.empty()) {
        error("no .inkml or .json files in the inputs");
        return false;
    }
    return true;
}

std::string describe_failure(const std::string& path, const Recognition& r) {
    // An unreadable file's message already names it.
    return r.status == Status::kUnreadable ? r.message : path + ": " + r.message;
}

// `json` decides the shape of the output; `nbest` and `format` apply to both shapes. The ranges
// and the allowed words are enforced by the option checks in main, not here.
struct RecognizeOutput {
    bool json = false;
    int nbest = 1;  // the answer and at most nbest - 1 further alternatives
    std::string format = "tokens";  // or "compact"
};

// An alternative's line in the text output, after its answer's: a tab, the probability to four
// decimals, a tab, the LaTeX.
// A path as the tool writes it, in text and in JSON: each byte that is not part of valid UTF-8
// as \xNN and a backslash as \\, so that names that differ only in such bytes stay distinct
// and the output stays valid UTF-8; on a text line also a tab, line feed and carriage return
// (\t, \n, \r), which would split its columns or lines.
std::string printable_path(const std::string& path, bool text_line) {
    std::string out;
    const auto* b = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t n = path.size();
    // `i` moves on by a whole character when the sequence is valid and by a single byte when it is
    // not, so the scan finds its place again right after a bad byte.
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        // The lead byte gives the length: 0x41 has 1 byte, 0xC3 starts 2, 0xE2 starts 3 and 0xF0
        // starts 4. A length of 0 marks a byte that cannot start a character, such as a stray
        // continuation byte 0x80.
        const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // The length is compared with the bytes that are left before any of them is read, so a
        // name cut off in the middle of a character is not read past its end.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) valid = (b[i + k] & 0xC0) == 0x80;
        // The bit pattern alone lets through sequences that UTF-8 forbids, so the code point is
        // put together and checked. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9,
        // which is valid. For C0 80 the result is 0, below the least value for two bytes, so it is
        // refused.
        if (valid && len > 1) {
            // No overlong forms, no surrogates, nothing beyond U+10FFFF.
            uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
            // Indexed by the sequence length: the smallest code point that really needs 2, 3 or 4
            // bytes. The entries for 0 and 1 only fill the places, as single bytes skip this
            // check.
            static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kLeast[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        // Only the one byte is escaped, and the next is judged afresh: C3 followed by the letter A
        // becomes \xc3A, and the A survives. The escape takes 4 characters and the terminating
        // null, which fits in the buffer.
        if (!valid) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
            out += escaped;
            ++i;
            continue;
        }
        // Doubling real backslashes keeps the output unambiguous: a file whose name literally
        // holds the four characters \xc3 prints as \\xc3, while the raw byte 0xC3 prints as \xc3.
        if (c == '\\') {
            out += "\\\\";
        } else if (text_line && (c == '\t' || c == '\n' || c == '\r')) {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else {
            out.append(path, i, len);
        }
        i += len;
    }
    return out;
}

// Starts with a tab, so it serves both as the rest of the answer's line, after the path, and as a
// whole line with an empty first column for a further alternative. An unknown probability leaves
// its column empty but keeps both tabs, so the LaTeX stays in the third column.
std::string alternative_line(const inktex::server::RankedAlternative& alternative,
                             const inktex::server::Spelling& spelling) {
    char probability[32] = "";
    if (alternative.probability) {
        std::snprintf(probability, sizeof(probability), "%.4f",
                      inktex::server::rounded_probability(*alternative.probability));
    }
    return std::string("\t") + probability + "\t" + spelling(alternative.latex);
}

int run_recognize(const NetworkOptions& network, const std::vector<std::string>& arguments,
                  const RecognizeOutput& output, int jobs, int threads) {
    std::vector<InputFile> files;
    std::unique_ptr<inktex::workers::WorkerPool> pool;
    // The inputs are checked first, so a mistyped path is reported without waiting for the network
    // to load. The pool has to be declared out here because it is used until the last file is
    // done.
    if (!inputs(arguments, files) || !prepare(network, files.size(), jobs, threads, pool)) {
        return kSetupError;
    }

    // Both branches are wrapped in Spelling because the conditional operator needs one type for
    // its two results, and a function and a lambda share none. The second branch returns the
    // library's text unchanged.
    const inktex::server::Spelling spelling =
        output.format == "compact"
            ? inktex::server::Spelling(inktex::compact_latex)
            : inktex::server::Spelling([](const std::string& text) { return text; });
    const auto nbest = static_cast<std::size_t>(output.nbest);
    bool all_ok = true;
    Progress progress(files.size());
    recognize_files(files, pool.get(), progress, [&](const InputFile& file, const Recognition& r) {
        // One input that is not ok is enough to turn the exit code into kSomeFailed, but the
        // remaining files are still recognised and printed.
        all_ok = all_ok && r.status == Status::kOk;
        const char* status = status_name(r.status);
        if (output.json) {
            // The server's answer, with the path first and, when not ok, why.
            nlohmann::ordered_json line = {{"path", printable_path(file.path, false)}};
            const nlohmann::ordered_json answer = inktex::server::answer_json(
                status, r.latex, r.milliseconds, r.alternatives, nbest, spelling, r.symbols);
            // ordered_json keeps the order of insertion, so the path put in first stays first and
            // the answer's fields follow in their own order.
            for (const auto& field : answer.items()) line[field.key()] = field.value();
            if (r.status != Status::kOk) line["message"] = r.message;
            // An indent of -1 writes the object on one line, as JSON Lines requires. The replace
            // handler puts U+FFFD for invalid UTF-8, for instance in a message that quotes a file
            // name, where the default handler would throw.
            progress.result(
                line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        } else if (r.status == Status::kOk) {
            // ranked[0] is the answer itself and is read below without a check when nbest is above
            // 1, so for an ok status the list must hold at least the answer. The loop starts at 1
            // for that reason.
            const std::vector<inktex::server::RankedAlternative> ranked =
                inktex::server::ranked_alternatives(status, r.latex, r.alternatives, nbest);
            // With --nbest the answer's line has its probability too, in the column the
            // alternatives' lines have theirs.
            progress.result(printable_path(file.path, true) +
                            (nbest > 1 ? alternative_line(ranked[0], spelling) : "\t" + spelling(r.latex)));
            for (std::size_t i = 1; i < ranked.size(); ++i) {
                progress.result(alternative_line(ranked[i], spelling));
            }
        } else {
            progress.message("inktex: " + describe_failure(file.path, r));
        }
    });
    return all_ok ? kAllRecognised : kSomeFailed;
}

// Puts one space between tokens, so {"x", "^", "2"} becomes "x ^ 2" in the columns of the errors
// file.
std::string joined(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& t : tokens) text += (text.empty() ? "" : " ") + t;
    return text;
}

// A tally as eval --json writes it: rates in percent, as the table has them.
nlohmann::ordered_json tally_json(const Tally& t) {
    // "failed" counts the expressions that got no answer, not those answered wrongly; wrong
    // answers show only as lower rates.
    return {{"expressions", t.expressions},
            {"exact", t.rate(t.exact)},
            {"within_one", t.rate(t.within1)},
            {"within_two", t.rate(t.within2)},
            {"failed", t.not_recognised},
            {"ms", {{"mean", t.mean_milliseconds()},
                    {"p50", inktex::tool::percentile(t.milliseconds, 50)},
                    {"p95", inktex::tool::percentile(t.milliseconds, 95)}}}};
}

// Scores each file with a truth annotation by its token edit distance and sums up per folder and
// overall. The callback sends each file one of three ways: unreadable, without truth, or into the
// summary, so the counts printed at the end account for the files separately.
int run_eval(const NetworkOptions& network, const std::vector<std::string>& arguments,
             const std::string& errors_path, bool json, int jobs, int threads) {
    std::vector<InputFile> files;
    NetworkFiles used;
    std::unique_ptr<inktex::workers::WorkerPool> pool;
    if (!inputs(arguments, files) || !prepare(network, files.size(), jobs, threads, pool, &used)) {
        return kSetupError;
    }
    // Without --errors the misrecognised expressions go nowhere: a run leaves no file behind.
    std::ofstream errors;
    // The file is opened before the recognising starts, so a path that cannot be written is found
    // at once and not after a long run. Opening it empties a file that is already there.
    if (!errors_path.empty()) {
        errors.open(errors_path);
        if (!errors) {
            error(errors_path + ": cannot write the errors file");
            return kSetupError;
        }
        errors << "path\tstatus\tdistance\ttruth\trecognised\n";
    }

    EvalSummary summary;
    std::size_t without_truth = 0;
    std::size_t unreadable = 0;
    Progress progress(files.size());
    recognize_files(files, pool.get(), progress, [&](const InputFile& file, const Recognition& r) {
        if (r.status == Status::kUnreadable) {
            ++unreadable;
            progress.message("inktex: " + r.message);
            // Rows keep the five columns of the heading: distance and truth stay empty and the
            // message takes the place of the recognised text. When no errors file is open, the
            // stream drops what is written to it.
            errors << file.path << '\t' << status_name(r.status) << "\t\t\t" << r.message << '\n';
            return;
        }
        // A file without truth cannot be right or wrong, so it is only counted. It leaves the
        // rates and the exit code as they are.
        if (!r.truth) {
            ++without_truth;
            return;
        }
        const std::vector<std::string> truth = inktex::ink::tokenize_latex(*r.truth);
        if (r.status != Status::kOk) {
            // A diagnostic answer, or a worker process that ended: no answer either way.
            if (r.status == Status::kFailed) {
                progress.message("inktex: " + describe_failure(file.path, r));
            }
            // Added as not recognised, so it counts against the rates; the 0 is no real distance,
            // and the errors row leaves that column empty.
            summary.add(file.folder, false, 0, r.milliseconds);
            errors << file.path << '\t' << status_name(r.status) << "\t\t" << joined(truth) << '\t'
                   << r.message << '\n';
            return;
        }
        const std::vector<std::string> recognised = inktex::ink::tokenize_latex(r.latex);
        // Counted in tokens and not in characters: truth "x + 1" against "x 1" lacks one token, so
        // the distance is 1. That expression is not exact but is within one error. Both sides go
        // through the same tokenizer, so differences it normalises away do not count.
        const std::size_t distance = token_edit_distance(truth, recognised);
        summary.add(file.folder, true, distance, r.milliseconds);
        if (distance > 0) {
            errors << file.path << "\tok\t" << distance << '\t' << joined(truth) << '\t'
                   << joined(recognised) << '\n';
        }
    });
    progress.finish();
    // Stream errors stick, so one test after closing finds both a write that failed during the run
    // and a last flush that failed. is_open keeps a run without --errors out of this test, as its
    // unopened stream has failed on purpose.
    if (errors.is_open()) {
        errors.close();
        if (errors.fail()) {
            error(errors_path + ": cannot write the errors file: " + std::strerror(errno));
            return kSetupError;
        }
    }
    // Ends here because rates over no expressions would mean nothing; neither table nor JSON is
    // printed.
    if (summary.all.expressions == 0) {
        error("no input carries a truth annotation");
        return kSetupError;
    }
    if (json) {
        nlohmann::ordered_json out;
        out["all"] = tally_json(summary.all);
        nlohmann::ordered_json folders = nlohmann::ordered_json::array();
        for (const auto& [name, tally] : summary.folders) {
            // The folder name is put in first and the tally's fields are merged after it, so each
            // row begins with its folder.
            nlohmann::ordered_json row = {{"folder", name}};
            row.update(tally_json(tally));
            folders.push_back(row);
        }
        out["folders"] = folders;
        out["files"] = {{"inputs", files.size()}, {"scored", summary.all.expressions},
                        {"without_truth", without_truth}, {"unreadable", unreadable}};
        const std::optional<NetworkIdentity> identity = read_network_identity(used.model);
        // The identity is read again from the file that was used; null stands for a file that can
        // no longer be read.
        out["network"] = identity ? identity->to_json() : nlohmann::ordered_json(nullptr);
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s", summary.table().c_str());
        std::printf("scored %zu of %zu files (%zu without truth, %zu unreadable)%s\n",
                    summary.all.expressions, files.size(), without_truth, unreadable,
                    errors_path.empty() ? "" : ("; errors in " + errors_path).c_str());
        std::printf("network: %s\n", describe_network(used.model).c_str());
    }
    // Wrong answers do not make the run fail: an expression at distance 3 still gives exit code 0.
    // Only unreadable files and expressions without an answer lead to 1.
    return unreadable == 0 && summary.all.not_recognised == 0 ? kAllRecognised : kSomeFailed;
}

// Here a false result from write_show_png means that the picture shows the ink alone, which counts
// as a failed input (1), not as a set-up error (2).
int run_show(const std::string& input, const std::string& png) {
    std::error_code unused;
    // With an error_code, exists returns false where it would otherwise throw, so a path that
    // cannot be examined is reported like a missing one. Standard input has no path to look for
    // and skips the test.
    if (input != kStandardInput && !std::filesystem::exists(input, unused)) {
        error(input + ": no such file or folder");
        return kSetupError;
    }
    try {
        if (!write_show_png(read_ink_input(input), png)) {
            error(input + ": no usable feature map (the library answers Too Fast); " + png +
                  " shows the ink alone");
            return kSomeFailed;
        }
    } catch (const inktex::ink::InkError& e) {
        error(e.what());
        return kSomeFailed;
    } catch (const std::exception& e) {
        error(png + ": " + e.what());
        return kSetupError;
    }
    return kAllRecognised;
}

// The server loads the network itself, on the one thread that calls the library, or in its
// worker processes.
int run_serve(const NetworkOptions& network, inktex::server::ServerOptions options, int jobs,
              int threads) {
    NetworkFiles files;
    // `options` is a copy, so what is filled in from here on belongs to this run of the server and
    // does not change the caller's object.
    if (!network_files(network, files)) return kSetupError;
    options.model_path = files.model;
    options.dictionary_path = files.dictionary;
    // Unlike in prepare, the number is not capped by the inputs, as the number of requests to come
    // is unknown.
    options.jobs = static_cast<std::size_t>(resolved_jobs(jobs));
    options.worker = worker_command(files, threads);
    // Read before the server starts, so an unreadable network file stops the command here, and the
    // version text is built just once.
    const std::optional<NetworkIdentity> identity = read_network_identity(files.model);
    if (!identity) {
        error("cannot read the network " + files.model);
        return kSetupError;
    }
    std::fprintf(stderr, "inktex serve: network %s from %s\n", identity->describe().c_str(),
                 files.model.c_str());
    options.version_json =
        nlohmann::ordered_json{{"inktex", INKTEX_VERSION}, {"network", identity->to_json()}}
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Only an empty --web leads to a search. When that finds nothing, web_dir stays empty and the
    // server still starts, without a page.
    if (options.web_dir.empty()) {
        std::vector<std::string> looked_in;
        if (const std::optional<std::string> page = find_default_web_dir(looked_in)) {
            options.web_dir = *page;
        } else {
            std::fprintf(stderr, "inktex serve: no built page (%s); serving the API alone\n",
                         looked_in_text(looked_in).c_str());
        }
    }
    if (!options.web_dir.empty()) {
        std::fprintf(stderr, "inktex serve: page from %s\n", options.web_dir.c_str());
    }
    std::fprintf(stderr, "inktex serve: %zu recognition%s at once, in worker processes\n",
                 options.jobs, options.jobs == 1 ? "" : "s");
    // A picture of the ink alone is still worth showing: the usable flag is not needed.
    options.render_features = [](const inktex::ink::Ink& ink) { return show_png(ink); };
    return inktex::server::run_server(options) == 0 ? kAllRecognised : kSetupError;
}

// A worker process of --jobs: loads the network, then answers its parent until it is done.
int run_worker(const NetworkOptions& network) {
    // Takes both paths as given, with no search for a default, since the hidden command requires
    // both options.
    const NetworkFiles files{network.model, network.dictionary};
    // Loading happens inside the callback, so run_worker decides when it takes place. The reason
    // for a failure goes to standard error, and the callback passes on only true or false.
    const int code = inktex::workers::run_worker([&] {
        std::string why;
        const bool loaded = load_network(files, &why);
        if (!loaded) std::fprintf(stderr, "inktex worker: %s\n", why.c_str());
        return loaded;
    });
    return code == 0 ? kAllRecognised : code == 1 ? kSomeFailed : kSetupError;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"inktex: handwritten mathematics from ink files to LaTeX.\n"
                 "Exit codes: 0 all inputs recognised, 1 some inputs failed, 2 usage or set-up "
                 "error."};
    // Exactly one subcommand has to be given. This is why the variables below can be shared
    // between subcommands, and why the last branch of the dispatch can only be show.
    app.require_subcommand(1);
    // version_text is passed as a function, so the search for the network and its hashing cost
    // time only when --version is given.
    app.set_version_flag("--version", version_text,
                         "Print the version, the default network (name, sha256) and page");

    NetworkOptions network;
    std::vector<std::string> arguments;
    int threads = default_thread_count();
    int jobs = 1;

    RecognizeOutput output;
    CLI::App* recognize = app.add_subcommand(
        "recognize",
        "Print one line per expression, path<TAB>latex; with --nbest K above 1 "
        "path<TAB>probability<TAB>latex and up to K - 1 further alternatives after it, each "
        "<TAB>probability<TAB>latex. Inputs that are not recognised "
        "(unreadable files, the answers Too Little, Too Fast, data error) are reported on "
        "standard error, or as their status with --json.");
    add_network_options(*recognize, network);
    add_threads_option(*recognize, threads);
    add_jobs_option(*recognize, jobs);
    recognize->add_flag("--json", output.json,
                        "JSON Lines: path, status (ok, too_little, too_fast, data_error, "
                        "unreadable, failed), latex (empty unless ok), ms (to 0.1), probability "
                        "(null unless known), alternatives ([] unless ok), message (when not "
                        "ok): the server's answer with the path");
    recognize
        ->add_option("--nbest", output.nbest,
                     "alternatives to list, the answer first (networks that return none list "
                     "the answer alone)")
        ->check(CLI::Range(1, static_cast<int>(inktex::kMaxAlternatives)))
        ->capture_default_str();
    recognize
        ->add_option("--format", output.format,
                     "tokens: the library's LaTeX, tokens between spaces; compact: the tokens "
                     "joined, with a space only where TeX needs one")
        ->check(CLI::IsMember({"tokens", "compact"}))
        ->capture_default_str();
    recognize->add_option("INPUT", arguments, kInputHelp)
        ->required();

    std::string errors_path;
    CLI::App* eval = app.add_subcommand(
        "eval",
        "Recognise every input that carries a truth annotation and compare token by token "
        "after normalising both (see ink/README.md): expression rate, at most 1 and 2 token "
        "errors, per folder, with mean, p50 and p95 milliseconds per expression. A diagnostic "
        "answer counts as wrong.");
    add_network_options(*eval, network);
    add_threads_option(*eval, threads);
    add_jobs_option(*eval, jobs);
    eval->add_option("--errors", errors_path,
                     "where to write the misrecognised expressions (TSV); none without it");
    bool eval_json = false;
    eval->add_flag("--json", eval_json,
                   "one JSON object instead of the table: all and folders (expressions, exact, "
                   "within_one, within_two in percent, failed, ms mean/p50/p95), files, network");
    eval->add_option("INPUT", arguments, kInputHelp)
        ->required();

    std::string show_input;
    std::string png;
    CLI::App* show = app.add_subcommand(
        "show",
        "Write a picture of the ink (top) and of the seven feature channels as the network "
        "receives them (below, in the order 1, Sx, Sy, Sxx, Sxy, Syx, Syy).");
    show->add_option("INPUT", show_input, "one ink file, or - for standard input")->required();
    show->add_option("--png", png, "the picture to write")->required();
    add_threads_option(*show, threads);

    inktex::server::ServerOptions serve_options;
    CLI::App* serve = app.add_subcommand(
        "serve",
        "Serve the web page for writing into the recogniser, with POST /api/recognize and "
        "POST /api/features (JSON strokes in page pixels), until Ctrl+C.");
    add_network_options(*serve, network);
    add_threads_option(*serve, threads);
    add_jobs_option(*serve, jobs);
    serve->add_option("--host", serve_options.host, "address to listen on")->capture_default_str();
    serve->add_option("--port", serve_options.port, "port to listen on, 0 for any free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_option("--web", serve_options.web_dir,
                      "the built page (default: share/inktex/web beside the installed tool)");
    double recognition_timeout = 10.0;
    serve->add_option("--recognition-timeout", recognition_timeout,
                      "seconds a recognition may take; its worker process is then killed and "
                      "replaced, and the request answered 503")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();

    // Started by --jobs with its channel on a fixed descriptor; not in the help.
    CLI::App* worker = app.add_subcommand("worker", "a worker process of --jobs")->group("");
    worker->add_option("--model", network.model)->required();
    worker->add_option("--dict", network.dictionary)->required();
    add_threads_option(*worker, threads);

    // CLI11 would call a mistyped command an unexpected argument; name it and the commands.
    if (argc > 1 && argv[1][0] != '-') {
        std::string known;
        bool found = false;
        // The empty filter returns all the subcommands; without an argument the call would return
        // only those already parsed, and nothing has been parsed yet.
        for (const CLI::App* command : app.get_subcommands(std::function<bool(CLI::App*)>())) {
            // Tested before the hidden group is skipped, so "worker" is accepted as a command
            // although the message does not list it.
            found = found || command->get_name() == argv[1];
            if (command->get_group().empty()) continue;  // the hidden worker
            known += (known.empty() ? "" : ", ") + command->get_name();
        }
        if (!found) {
            error(std::string("unknown command '") + argv[1] + "'; the commands are " + known +
                  " (inktex --help says more)");
            return kSetupError;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with code 0. exit prints the text
        // that belongs to the exception, and each other code CLI11 has is turned into the tool's
        // 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : kSetupError;
    }
    // Set before any command runs, so the network is loaded and used with these thread counts, in
    // a worker process as well as here.
    use_threads(threads);
    if (worker->parsed()) return run_worker(network);
    int code = kAllRecognised;
    if (recognize->parsed()) {
        code = run_recognize(network, arguments, output, jobs, threads);
    } else if (eval->parsed()) {
        code = run_eval(network, arguments, errors_path, eval_json, jobs, threads);
    } else if (serve->parsed()) {
        // Seconds become whole milliseconds, with any fraction cut off: 2.5 gives 2500. The
        // option's lower limit of 0.1 keeps the deadline from becoming 0.
        serve_options.recognition_deadline =
            std::chrono::milliseconds(static_cast<long long>(recognition_timeout * 1000.0));
        code = run_serve(network, serve_options, jobs, threads);
    } else {
        code = run_show(show_input, png);
    }
    // Results lost on a full disk or a closed pipe must not pass for success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error(std::string("cannot write the results to standard output: ") + std::strerror(errno));
        return kSetupError;
    }
    return code;
}
