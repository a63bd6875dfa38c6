// The inktex tool run as a user runs it: a separate process, its output and exit code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identity_network.h"
#include "ink/ink.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using inktex::testing::temp_path;
using inktex::testing::write_fixed_index_network;
using inktex::testing::write_temp_file;

// Runs the built inktex program in child processes and checks what a caller can observe: exit
// code, standard output, standard error and the files it writes. The helpers build an argument
// list, put the program or a small shell wrapper in front and hand it to the shared command
// runner; others split the captured text into lines and table fields. Most tests use a suite-wide
// network with a constant answer, so distances, rates and whole output lines can be written down
// in advance. The expected exit codes fall into three groups: 0 when the inputs went through, 1
// when an input failed, 2 when the command could not be set up or its output not written.
const std::string kSamples = INKTEX_TEST_DATA_DIR "/crohme";
// Listed in byte order, digits before capitals before small letters, because the folder test
// compares output line i with entry i. A new sample has to be put in its sorted place, and the
// counts of five in the eval tests change with it.
const std::vector<std::string> kSampleFiles = {
    "504_em_46.inkml", "512_em_281.inkml", "MfrDB0131.inkml", "RIT_2014_233.inkml",
    "formulaire008-equation067.inkml"};

using ToolRun = inktex::testing::CommandRun;

std::string read_all(const std::string& path) { return inktex::testing::read_file(path); }

ToolRun run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), INKTEX_TOOL);
    return inktex::testing::run_command(args);
}

// The tool with `input` as its standard input.
ToolRun run_tool_reading(const std::string& input, std::vector<std::string> args) {
    // The shell takes the word after the script as $0, here the tool, and the next as $1, here the
    // input path. The shift drops that path, so "$@" holds just the tool's own arguments. The
    // quotes keep paths with spaces whole, and exec replaces the shell, so the exit code is the
    // tool's.
    args.insert(args.begin(), {"sh", "-c", "f=$1; shift; exec \"$0\" \"$@\" <\"$f\"",
                               INKTEX_TOOL, input});
    return inktex::testing::run_command(args);
}

// The tool run in the folder `cwd`.
ToolRun run_tool_in(const std::string& cwd, std::vector<std::string> args) {
    // Here $0 is the folder and "$@" begins with the tool itself. The tool is looked up after the
    // cd, so INKTEX_TOOL has to be an absolute path. If the cd fails, && keeps the tool from
    // running in the wrong folder.
    args.insert(args.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, INKTEX_TOOL});
    return inktex::testing::run_command(args);
}

// A line feed at the end adds no empty last line, and a last line without one still counts:
// "a\nb\n" and "a\nb" both give two lines. Empty text gives none, while blank lines in between are
// kept, so the size checks notice stray ones.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The whitespace-separated fields of the table line that starts with `name`.
std::vector<std::string> table_row(const std::string& table, const std::string& name) {
    // The first field must equal the name in full, so "/x/a" does not match a row for "/x/ab". A
    // folder name with a blank would be split and not found.
    for (const std::string& line : lines(table)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        if (!fields.empty() && fields[0] == name) return fields;
    }
    // No match gives an empty row, which is why callers assert the size of 9 before they index
    // into it.
    return {};
}

// A network that answers "A ^ { T }" for every input: the truth of RIT_2014_233 only.
class ToolTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one network and one
    // dictionary and must not change either file.
    static void SetUpTestSuite() {
        // The indices are looked up in the dictionary written next: 1 is A, 2 is ^, 3 is {, 4 is
        // T, 5 is }, which spells "A ^ { T }". The dictionary has no entry for 0. Changing either
        // list changes the expected answer in nearly every test of the suite.
        model_ = write_fixed_index_network("1, 2, 3, 4, 5, 0");
        dictionary_ = write_temp_file("A\t1\n^\t2\n{\t3\nT\t4\n}\t5\n");
    }
    // Puts the command first, then the network options, then the caller's arguments in the order
    // given, so that tests can rely on the order of their inputs.
    std::vector<std::string> with_network(const std::string& command,
                                          std::vector<std::string> rest) const {
        std::vector<std::string> args = {command, "--model", model_, "--dict", dictionary_};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    // Static because SetUpTestSuite has no test object to write to, and because googletest makes a
    // new fixture object for each test.
    static std::string model_;
    static std::string dictionary_;
};
std::string ToolTest::model_;
std::string ToolTest::dictionary_;

// JSON ink with the strokes of a sample and a chosen truth, or none.
std::string ink_with_truth(const std::string& folder, const std::string& name,
                           const char* truth) {
    // The strokes come from a real sample, so the tool has enough ink to give an answer and a test
    // can vary the truth alone.
    const inktex::ink::Ink ink = inktex::ink::read_ink_file(kSamples + "/RIT_2014_233.inkml");
    nlohmann::json doc = {{"strokes", ink.strokes}};
    // A null truth leaves the key out altogether, which eval counts as "without truth"; it does
    // not write an empty truth.
    if (truth != nullptr) doc["truth"] = truth;
    // An existing folder is no error, so several files can be put in the same folder by repeated
    // calls.
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a child process.
    std::ofstream(path) << doc.dump();
    return path;
}

TEST_F(ToolTest, RecognizePrintsPathTabLatexPerFileOfAFolder) {
    const ToolRun run = run_tool(with_network("recognize", {kSamples}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> out = lines(run.out);
    // An assertion that stops the test, since the loop below uses the same index for both lists.
    ASSERT_EQ(out.size(), kSampleFiles.size()) << run.out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Sorted, and init's "load model ok" kept off standard output.
        EXPECT_EQ(out[i], (fs::path(kSamples) / kSampleFiles[i]).string() + "\tA ^ { T }");
    }
}

// The server's answer (status, latex, ms to a tenth, probability, alternatives) after the
// path, and why when not ok. This network returns no alternatives: the answer is listed alone,
// its probability unknown.
TEST_F(ToolTest, RecognizeJsonLinesHaveTheServersShapeWithPathAndMessage) {
    // One stroke of two points can be read but is too small to recognise, whereas the next input
    // fails while being read: its second point, "3", has no y. The two show the different statuses
    // for a failed input.
    const std::string too_little = write_temp_file(R"({"strokes": [[[0, 0], [5, 5]]]})", ".json");
    const std::string broken = write_temp_file("<ink><trace>1 2, 3</trace></ink>", ".inkml");
    const std::string sample = kSamples + "/504_em_46.inkml";
    const ToolRun run =
        run_tool(with_network("recognize", {"--json", sample, too_little, broken}));
    EXPECT_EQ(run.exit_code, 1) << "a diagnostic answer is a failed input";
    const std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    struct Expected {
        std::string path;
        const char* status;
        const char* latex;
        std::string message;
    };
    const std::vector<Expected> expected = {
        {sample, "ok", "A ^ { T }", ""},
        {too_little, "too_little", "", "Too Little"},
        {broken, "unreadable", "", broken + ": trace 1, point 2: only one coordinate"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        // The ordered type keeps the keys as they were written; plain nlohmann::json would sort
        // them, and the comparison with the wanted order below would fail.
        const nlohmann::ordered_json line = nlohmann::ordered_json::parse(out[i]);
        std::vector<std::string> keys;
        for (const auto& field : line.items()) keys.push_back(field.key());
        std::vector<std::string> want = {"path", "status", "latex", "ms", "probability",
                                         "alternatives", "symbols"};
        // The message is the last key and is there just for inputs that failed; an ok line must
        // not carry an empty one.
        if (!e.message.empty()) want.push_back("message");
        EXPECT_EQ(keys, want) << out[i];
        EXPECT_EQ(line["path"], e.path);
        EXPECT_EQ(line["status"], e.status);
        EXPECT_EQ(line["latex"], e.latex);
        EXPECT_TRUE(line["probability"].is_null()) << out[i];
        // An ok line lists its one answer with a null probability. A failed line still has the
        // key, with an empty array, so a reader need not test for its presence.
        const nlohmann::ordered_json listed =
            e.message.empty() ? nlohmann::ordered_json::parse(R"([{"latex": "A ^ { T }",
                                                                   "probability": null}])")
                              : nlohmann::ordered_json::array();
        EXPECT_EQ(line["alternatives"], listed) << out[i];
        ASSERT_TRUE(line["ms"].is_number()) << out[i];
        const double ms = line["ms"].get<double>();
        EXPECT_GE(ms, 0.0);
        // Rounding again must change nothing: 12.3 stays 12.3, while 12.34 would become 12.3 and
        // fail.
        EXPECT_DOUBLE_EQ(ms, std::round(ms * 10.0) / 10.0) << "to a tenth: " << out[i];
        if (!e.message.empty()) {
            EXPECT_EQ(line["message"], e.message);
        }
    }
}

TEST_F(ToolTest, RecognizeReportsBadFilesOnStandardErrorAndExitsOne) {
    const std::string broken = write_temp_file("<ink><trace>1 2, 3</trace></ink>", ".inkml");
    // The broken file comes first, so the one line expected on standard output also shows that a
    // bad input does not stop those after it. Two inputs matter for the progress check as well,
    // since a single input shows no progress in any case.
    const ToolRun run = run_tool(with_network("recognize", {broken, kSamples + "/MfrDB0131.inkml"}));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(lines(run.out).size(), 1u) << run.out;
    EXPECT_NE(run.err.find(broken + ": trace 1, point 2: only one coordinate"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("\r"), std::string::npos) << "no progress bar when not a terminal";
}

TEST_F(ToolTest, UsageAndSetUpErrorsExitTwo) {
    const std::string sample = kSamples + "/MfrDB0131.inkml";
    // The folder exists but holds nothing, so the case reaches the complaint about missing ink
    // files and not the one about a missing path.
    const std::string empty_folder = temp_path("-empty");
    fs::create_directories(empty_folder);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string message;
    };
    // Each case has one thing wrong and names a part of the message that is particular to it, so a
    // run that fails for another reason is noticed although the exit code is the same.
    const std::vector<Case> cases = {
        {"no command", {}, ""},
        {"no input", {"recognize", "--model", model_, "--dict", dictionary_}, "INPUT"},
        {"model without dict", {"recognize", "--model", model_, sample}, "--dict"},
        {"missing input", with_network("recognize", {"/no/such/ink.inkml"}), "no such file"},
        {"missing input, eval", with_network("eval", {sample, "/no/such"}),
         "/no/such: no such file or folder"},
        {"missing input, show", {"show", "/no/such/ink.inkml", "--png", temp_path(".png")},
         "/no/such/ink.inkml: no such file or folder"},
        {"unknown command", {"recognise", sample},
         "unknown command 'recognise'; the commands are recognize, eval, show, serve"},
        {"standard input twice", with_network("recognize", {"-", "-"}), "given once"},
        {"no ink in folder", with_network("eval", {empty_folder}), "no .inkml or .json files"},
        {"network does not load", {"recognize", "--model", dictionary_, "--dict", dictionary_, sample},
         "cannot load the network " + dictionary_ + " with the dictionary " + dictionary_ + ": " +
             dictionary_ + ": a symbol dictionary, not a network"},
        {"no alternatives", with_network("recognize", {"--nbest", "0", sample}),
         "--nbest: Value 0 not in range 1 to 32"},
        {"more alternatives than decoded", with_network("recognize", {"--nbest", "33", sample}),
         "--nbest: Value 33 not in range 1 to 32"},
        {"nbest not a count", with_network("recognize", {"--nbest", "2.5", sample}), "--nbest"},
        {"unknown format", with_network("recognize", {"--format", "tex", sample}),
         "--format: tex not in {tokens,compact}"},
        {"missing network", {"eval", "--model", "/no/model.pt", "--dict", dictionary_, sample},
         "cannot load the network /no/model.pt with the dictionary " + dictionary_ +
             ": /no/model.pt: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.label << "\n" << run.err;
        // Searching for an empty message succeeds at position 0, so the case without a command
        // checks just the exit code and the silent standard output.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.label << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.label;
    }
}

TEST_F(ToolTest, DashReadsOneDocumentFromStandardInputByItsContent) {
    const std::string inkml = kSamples + "/RIT_2014_233.inkml";
    const std::string json = ink_with_truth(temp_path("-stdin"), "ink.json", "A^{T}");
    // The leading line feed and blanks make sure the format is judged by the first character that
    // is not blank, here the { of the JSON.
    const std::string spaced = write_temp_file("\n  " + read_all(json));
    struct Case {
        const char* label;
        std::string input;
        int exit_code;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"InkML", inkml, 0, "-\tA ^ { T }\n", ""},
        {"JSON after blank space", spaced, 0, "-\tA ^ { T }\n", ""},
        {"neither", write_temp_file("x y\n"), 1, "", "inktex: -: neither InkML"},
        {"nothing", write_temp_file(" \n"), 1, "", "inktex: -: empty input"},
        {"broken InkML", write_temp_file("<ink><trace>1 2, 3</trace></ink>"), 1, "",
         "-: trace 1, point 2: only one coordinate"},
    };
    for (const Case& c : cases) {
        // Standard input has no file name and so no extension to go by; the dash stands in for the
        // path in both results and error messages.
        const ToolRun run = run_tool_reading(c.input, with_network("recognize", {"-"}));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.label << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.label << "\n" << run.err;
    }

    // Beside files, in argument order; eval scores it as a folder of its own.
    const ToolRun mixed = run_tool_reading(json, with_network("recognize", {"--json", inkml, "-"}));
    EXPECT_EQ(mixed.exit_code, 0) << mixed.err;
    const std::vector<std::string> out = lines(mixed.out);
    ASSERT_EQ(out.size(), 2u) << mixed.out;
    EXPECT_EQ(nlohmann::json::parse(out[1])["path"], "-");
    const ToolRun evaluated = run_tool_reading(json, with_network("eval", {"-"}));
    EXPECT_EQ(evaluated.exit_code, 0) << evaluated.err;
    const std::vector<std::string> row = table_row(evaluated.out, "-");
    // The row is named after the folder, which for standard input is the dash. Its truth "A^{T}"
    // splits into the same tokens as the network's answer, so one expression of one is exact:
    // 100.00.
    ASSERT_EQ(row.size(), 9u) << evaluated.out;
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[2], "100.00");

    const std::string png = temp_path(".png");
    const ToolRun shown = run_tool_reading(inkml, {"show", "-", "--png", png});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // A PNG file starts with one byte that is not text, followed by the letters PNG, hence the
    // offset of 1.
    EXPECT_EQ(read_all(png).substr(1, 3), "PNG");
}

TEST_F(ToolTest, ServeReportsAPortInUseBeforeLoadingTheNetwork) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which lets the system pick a free one, so the test does
    // not depend on a fixed port being unused. getsockname then reads back which port it was.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The socket address holds the port in network byte order; without ntohs a little-endian
    // machine would pass the tool a different port.
    const std::string port = std::to_string(ntohs(address.sin_port));

    // The dictionary is no network: had it been loaded first, that would be the complaint.
    const ToolRun run =
        run_tool({"serve", "--port", port, "--model", dictionary_, "--dict", dictionary_});
    // Closed only after the tool has ended, because the port must stay taken for as long as the
    // tool might try to bind it.
    close(holder);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1 port " + port + ": Address already in use"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("cannot load"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(ToolTest, EvalWritesAnErrorsFileOnlyWhenAsked) {
    const std::string cwd = temp_path("-cwd");
    fs::create_directories(cwd);
    // The tool runs in a fresh empty folder, so a file written under a default name in the current
    // folder would show up in the check below.
    const ToolRun run = run_tool_in(cwd, with_network("eval", {kSamples}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_NE(run.out.find("scored 5 of 5 files (0 without truth, 0 unreadable)\n"),
              std::string::npos)
        << run.out;

    const std::string errors = temp_path(".tsv");
    const ToolRun asked = run_tool(with_network("eval", {"--errors", errors, kSamples}));
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_NE(asked.out.find("; errors in " + errors), std::string::npos) << asked.out;
    // The network's answer is the truth of one sample of five. The other four are listed under one
    // header line, which makes five lines.
    EXPECT_EQ(lines(read_all(errors)).size(), 5u) << "a header and the four not exactly right";
}

TEST_F(ToolTest, PathsStayDistinctAndOnOneLine) {
    const fs::path dir = temp_path("-names");
    fs::create_directories(dir);
    const std::string sample = kSamples + "/RIT_2014_233.inkml";
    // Two names that differ only in bytes that are not UTF-8, and one with a line feed.
    for (const char* name : {"a\xff.inkml", "a\xfe.inkml", "new\nline.inkml"}) fs::copy_file(sample, dir / name);
    const ToolRun json = run_tool(with_network("recognize", {"--json", dir.string()}));
    ASSERT_EQ(json.exit_code, 0) << json.err;
    std::set<std::string> paths;
    for (const std::string& line : lines(json.out)) paths.insert(nlohmann::json::parse(line)["path"]);
    // JSON text has to be valid UTF-8, so the odd byte is expected as the four characters \xff or
    // \xfe, which keeps the two names apart. The line feed needs no such form there: JSON escapes
    // it and parsing gives it back.
    EXPECT_EQ(paths, (std::set<std::string>{dir.string() + "/a\\xff.inkml", dir.string() + "/a\\xfe.inkml",
                                            dir.string() + "/new\nline.inkml"}));
    const ToolRun text = run_tool(with_network("recognize", {dir.string()}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // In plain output a raw line feed in a name would split the record and give four lines for
    // three files, so it is printed as a backslash and an n.
    EXPECT_EQ(lines(text.out).size(), 3u) << text.out;
    EXPECT_NE(text.out.find(dir.string() + "/new\\nline.inkml\tA ^ { T }\n"), std::string::npos) << text.out;
}

TEST_F(ToolTest, OutputThatCannotBeWrittenIsAFailure) {
    // Standard output on a full device: every line lost, so not a success.
    const ToolRun lost = inktex::testing::run_command(
        {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", INKTEX_TOOL, "recognize", "--model", model_, "--dict",
         dictionary_, kSamples});
    // Writes to /dev/full fail for lack of space, but buffered output meets the error only when it
    // is flushed. A tool that ignored a failed last flush would still exit 0 here.
    EXPECT_EQ(lost.exit_code, 2) << lost.err;
    EXPECT_NE(lost.err.find("cannot write the results to standard output: No space left on device"),
              std::string::npos)
        << lost.err;
    // An errors file that cannot be written whole.
    const ToolRun cut = run_tool(with_network("eval", {"--errors", "/dev/full", kSamples}));
    EXPECT_EQ(cut.exit_code, 2) << cut.err;
    EXPECT_NE(cut.err.find("/dev/full: cannot write the errors file"), std::string::npos) << cut.err;
}

TEST_F(ToolTest, ThreadsIsTakenByEveryCommandAndOnlyAsAPositiveCount) {
    const std::string sample = kSamples + "/RIT_2014_233.inkml";
    const ToolRun recognized = run_tool(with_network("recognize", {"--threads", "3", sample}));
    EXPECT_EQ(recognized.exit_code, 0) << recognized.err;
    EXPECT_EQ(recognized.out, sample + "\tA ^ { T }\n");
    const ToolRun evaluated = run_tool(with_network("eval", {"--threads", "2", "--errors",
                                                             temp_path(".tsv"), sample}));
    EXPECT_EQ(evaluated.exit_code, 0) << evaluated.err;
    const ToolRun shown =
        run_tool({"show", "--threads", "1", sample, "--png", temp_path(".png")});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // Past the option, serve stops at the network it cannot read.
    const ToolRun served = run_tool({"serve", "--threads", "2", "--port", "0", "--model",
                                     "/no/model.pt", "--dict", dictionary_});
    EXPECT_EQ(served.exit_code, 2);
    EXPECT_NE(served.err.find("/no/model.pt"), std::string::npos) << served.err;
    EXPECT_EQ(served.err.find("--threads"), std::string::npos) << served.err;

    // Four commands with five bad counts make twenty runs. No network is given, yet the complaint
    // must name --threads, so a missing --model must not hide the bad count.
    for (const char* command : {"recognize", "eval", "show", "serve"}) {
        for (const char* count : {"0", "-1", "two", "1.5", ""}) {
            std::vector<std::string> args = {command, "--threads", count, sample};
            // show gets its --png and serve below gets no ink file, so that the count remains the
            // thing to complain about for those commands too.
            if (std::string(command) == "show") args = {command, "--threads", count, sample,
                                                        "--png", temp_path(".png")};
            if (std::string(command) == "serve") args = {command, "--threads", count};
            const ToolRun run = run_tool(args);
            EXPECT_EQ(run.exit_code, 2) << command << " --threads '" << count << "'\n" << run.err;
            EXPECT_NE(run.err.find("--threads"), std::string::npos) << command << "\n" << run.err;
            EXPECT_EQ(run.out, "") << command;
        }
    }
}

TEST_F(ToolTest, HelpForEveryCommand) {
    for (const char* command : {"recognize", "eval", "show"}) {
        const ToolRun run = run_tool({command, "--help"});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_NE(run.out.find(std::string("inktex ") + command), std::string::npos) << run.out;
    }
}

// Six files whose rates are known: against the answer "A ^ { T }" the truths are 0, 1, 2 and
// 5 token edits away, one gets "Too Little", and one has no truth.
TEST_F(ToolTest, EvalRatesOnAConstructedSet) {
    const std::string root = temp_path("-eval");
    // The dollar signs go and the bare T gains braces when the truth is split into tokens, so this
    // spelling is at distance 0 from "A ^ { T }".
    ink_with_truth(root + "/a", "exact.json", "$A^T$");
    ink_with_truth(root + "/a", "one_off.json", "B^{T}");
    ink_with_truth(root + "/b", "two_off.json", "\\left( A \\right)^{T}");  // ( and ) too many
    // One token against five: x is replaced by one of them and the other four are added, which
    // makes 5 edits, outside both tolerances.
    ink_with_truth(root + "/b", "far.json", "x");
    fs::create_directories(root + "/b");
    std::ofstream(root + "/b/too_little.json")
        << R"({"strokes": [[[0, 0], [9, 9]]], "truth": "A^{T}"})";
    ink_with_truth(root + "/c", "no_truth.json", nullptr);
    const std::string errors = temp_path(".tsv");

    const ToolRun run = run_tool(with_network("eval", {"--errors", errors, root}));
    EXPECT_EQ(run.exit_code, 1) << "the Too Little file failed\n" << run.err;
    const std::vector<std::string> out = lines(run.out);
    // The four table lines are the heading, folder a, folder b and the total. Folder c has just a
    // file without truth and so gets no row.
    ASSERT_EQ(out.size(), 6u) << run.out;  // the table's 4 lines, the count, the network

    // folder exprs exact <=1 <=2 failed mean_ms p50_ms p95_ms
    EXPECT_EQ(out[0].rfind("folder", 0), 0u);
    const std::vector<std::string> a = table_row(run.out, root + "/a");
    const std::vector<std::string> b = table_row(run.out, root + "/b");
    const std::vector<std::string> all = table_row(run.out, "all");
    ASSERT_EQ(a.size(), 9u) << run.out;
    ASSERT_EQ(b.size(), 9u) << run.out;
    ASSERT_EQ(all.size(), 9u) << run.out;
    // Takes the five fields after the name and leaves out the three times, which differ from run
    // to run. In folder a the distances are 0 and 1, so one of two is exact and both are within
    // one.
    EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.begin() + 6),
              (std::vector<std::string>{"2", "50.00", "100.00", "100.00", "0"}));
    // Distances 2 and 5 and one failure: a failed file counts as an expression but is within no
    // distance, so one of three is within two, 33.33.
    EXPECT_EQ(std::vector<std::string>(b.begin() + 1, b.begin() + 6),
              (std::vector<std::string>{"3", "0.00", "0.00", "33.33", "1"}));
    // The total is taken over expressions and not as the mean of the folder rates: one exact of
    // five is 20.00, where the mean of 50 and 0 would be 25.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.begin() + 6),
              (std::vector<std::string>{"5", "20.00", "40.00", "60.00", "1"}));
    EXPECT_NE(out[4].find("scored 5 of 6 files (1 without truth, 0 unreadable)"),
              std::string::npos);

    // Every expression not exactly right, with its distance and both token forms.
    const std::vector<std::string> listed = lines(read_all(errors));
    // The heading and four rows, sorted by path. The exact file and the one without truth are not
    // listed.
    ASSERT_EQ(listed.size(), 5u) << read_all(errors);
    EXPECT_EQ(listed[0], "path\tstatus\tdistance\ttruth\trecognised");
    EXPECT_EQ(listed[1], root + "/a/one_off.json\tok\t1\tB ^ { T }\tA ^ { T }");
    EXPECT_EQ(listed[2], root + "/b/far.json\tok\t5\tx\tA ^ { T }");
    // A failed file has no distance, so that field is empty between two tabs, and the last column
    // holds the diagnostic answer in place of tokens.
    EXPECT_EQ(listed[3], root + "/b/too_little.json\ttoo_little\t\tA ^ { T }\tToo Little");
    EXPECT_EQ(listed[4], root + "/b/two_off.json\tok\t2\t( A ) ^ { T }\tA ^ { T }");

    // The same figures as one JSON object.
    const ToolRun json = run_tool(with_network("eval", {"--json", root}));
    EXPECT_EQ(json.exit_code, 1) << json.err;
    const nlohmann::json got = nlohmann::json::parse(json.out);
    EXPECT_EQ(got["all"]["expressions"], 5);
    EXPECT_DOUBLE_EQ(got["all"]["exact"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(got["all"]["within_two"].get<double>(), 60.0);
    EXPECT_EQ(got["all"]["failed"], 1);
    ASSERT_EQ(got["folders"].size(), 2u);
    EXPECT_EQ(got["folders"][1]["folder"], root + "/b");
    // The JSON figures are not rounded as the table's are: 33.33 would miss 33.333... by more than
    // the tolerance.
    EXPECT_NEAR(got["folders"][1]["within_two"].get<double>(), 100.0 / 3, 1e-9);
    EXPECT_EQ(got["files"], nlohmann::json::parse(
                                R"({"inputs": 6, "scored": 5, "without_truth": 1, "unreadable": 0})"));
    EXPECT_TRUE(got["network"].contains("sha256")) << got["network"];
}

// Four of the five answers are wrong, yet the exit code is 0: a wrong answer lowers the rates, and
// just an input that fails makes the run exit 1.
TEST_F(ToolTest, EvalOfRecognisedSamplesExitsZero) {
    const ToolRun run = run_tool(with_network("eval", {"--errors", temp_path(".tsv"), kSamples}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Only RIT_2014_233 is "A ^ { T }".
    const std::vector<std::string> all = table_row(run.out, "all");
    ASSERT_EQ(all.size(), 9u) << run.out;
    EXPECT_EQ(all[1], "5");
    EXPECT_EQ(all[2], "20.00");
}

// The summary names the network scored: its identity record, or "unnamed", with its hash.
TEST_F(ToolTest, EvalSummaryNamesTheNetwork) {
    struct Case {
        const char* what;
        std::string identity;
        std::string described;
    };
    // The parts that are present are joined by commas, and figures print without needless zeros,
    // 50 but 60.5. Without a usable name the other fields are dropped as well, and a broken record
    // leaves the run successful.
    const std::vector<Case> cases = {
        {"full identity",
         R"({"name": "crohme-t", "trained": "2025-01-31",
             "test2014": {"exact": 50, "within_one": 60.5, "within_two": 70}})",
         "crohme-t, trained 2025-01-31, test2014 50 % exact, 60.5 % within one error, 70 % "
         "within two"},
        {"name alone", R"({"name": "bare"})", "bare"},
        {"no identity record", "", "unnamed"},
        {"figures without a name", R"({"test2014": {"exact": 50}})", "unnamed"},
        {"not JSON", "{name", "unnamed"},
    };
    for (const Case& c : cases) {
        const std::string model = inktex::testing::write_identity_network(c.identity);
        const ToolRun run = run_tool({"eval", "--model", model, "--dict", dictionary_, "--errors",
                                      temp_path(".tsv"), kSamples + "/RIT_2014_233.inkml"});
        EXPECT_EQ(run.exit_code, 0) << c.what << ": " << run.err;
        const std::vector<std::string> out = lines(run.out);
        ASSERT_FALSE(out.empty()) << c.what;
        // The summary is the last line of output. It shows the first 12 hex digits of the file's
        // hash, which the test works out separately from the same file.
        EXPECT_EQ(out.back(), "network: " + c.described + " (sha256 " +
                                  inktex::testing::sha256sum(model).substr(0, 12) + ")")
            << c.what;
    }
}

TEST(ShowTool, WritesInkAndSevenChannelBands) {
    const std::string png = temp_path(".png");
    const ToolRun run = run_tool({"show", kSamples + "/504_em_46.inkml", "--png", png});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string bytes = read_all(png);
    // The height is read from bytes 20 to 23, so the file has to be longer than that before be32
    // may index into it.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // PNG stores numbers with the highest byte first. Each char is made unsigned before it is
    // widened, since a plain char may be signed and a byte of 128 or more would then fill the
    // upper bits with ones.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // IHDR height: the ink panel (2 x 126 rows) and seven 126-row bands with 3-row gaps, at a
    // zoom of 1 or 2.
    const unsigned height = be32(20);
    // 252 rows of ink and seven times 129 make 1155, or 2310 at a zoom of 2.
    const unsigned rows = 2 * 126 + 7 * (3 + 126);
    EXPECT_TRUE(height == rows || height == 2 * rows) << height;

    // Valid JSON without strokes is a failed input, exit 1, and not a usage error; the message has
    // to name the missing key.
    const ToolRun bad = run_tool({"show", write_temp_file("{}", ".json"), "--png", png});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("\"strokes\""), std::string::npos) << bad.err;
}

TEST(ShowTool, HostileWidthDrawsTheCropWithoutHoldingTheWholeMap) {
    // Ten small strokes and one dot far to the right: a map hundreds of thousands of columns
    // wide from 41 points, the kind of body a client can post to the server's feature view.
    // Its whole map would take gigabytes; the picture shows the 1000 columns a request keeps.
    nlohmann::json strokes = nlohmann::json::array();
    // Ten strokes of four points, with x from 0 to 750, and the single dot give the 41 points. The
    // small strokes have ordinary size, so the dot alone makes the ink so wide.
    for (int i = 0; i < 10; ++i) {
        const int x = 80 * i;
        strokes.push_back({{x, 0}, {x, 64}, {x + 30, 64}, {x + 30, 30}});
    }
    strokes.push_back({{300000, 32}});
    const std::string ink = write_temp_file(nlohmann::json{{"strokes", strokes}}.dump(), ".json");
    const std::string png = temp_path(".png");
    const ToolRun run = run_tool({"show", ink, "--png", png});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string bytes = read_all(png);
    ASSERT_GT(bytes.size(), 24u);
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        // Each step moves the value up by one byte and adds the next: the bytes 0, 0, 3, 232 give
        // 3 * 256 + 232 = 1000.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    // Bytes 16 to 19 of a PNG hold the width. Exactly 1000, with 1155 rows below, also means the
    // picture is drawn at a zoom of 1.
    EXPECT_EQ(be32(16), 1000u);
    EXPECT_EQ(be32(20), 2u * 126 + 7 * (3 + 126));
    // The largest child this test process has waited for; the whole map alone is over 2 GB.
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    // Linux gives this figure in kilobytes, so the limit is 1500 MB. It is the peak over the
    // children waited for so far, so when the tests share one process an earlier, larger run
    // counts too.
    EXPECT_LT(usage.ru_maxrss, 1500L * 1024) << "KB at peak";
}

}  // namespace
