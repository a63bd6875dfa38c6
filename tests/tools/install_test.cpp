// An installed copy: `cmake --install` into a fresh prefix, then the installed tool run from
// there, which must use what the prefix holds and never the source tree it was built from.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "identity_network.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using inktex::testing::sha256sum;
using inktex::testing::temp_path;

// Runs the real `cmake --install` once into a temporary prefix, then starts the installed programs
// as child processes and checks what they print against the files of that prefix. The fixture
// keeps the prefix and the outcome of the install in static members, so the tests share one copy
// and must only read it; those that move or change files work on a copy of their own. Command-line
// runs go through run(), which waits for the end, while the server runs in ServeProcess, which has
// to be asked for its port before a client can connect.
const fs::path kSource = INKTEX_SOURCE_DIR;
const std::string kSample = INKTEX_SOURCE_DIR "/tests/data/crohme/504_em_46.inkml";

using Outcome = inktex::testing::CommandRun;

std::string read_all(const fs::path& path) { return inktex::testing::read_file(path.string()); }

Outcome run(const std::vector<std::string>& args) { return inktex::testing::run_command(args); }

// Matches the path anywhere in the text, so a file below the source tree counts as well as its
// root.
bool mentions_source_tree(const std::string& text) {
    return text.find(kSource.string()) != std::string::npos;
}

// `inktex serve --port 0` in a process of its own, stopped with SIGTERM as a user would.
class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::string>& args) : err_(temp_path(".err")) {
        int out[2];
        // When the pipe fails, pid_ and stdout_ stay -1: wait_for_port then ends with 0, as poll
        // skips a negative descriptor, and the destructor has nothing to stop or close.
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            close(out[0]);
            // The pointers borrow the strings of `args`, which stay alive in the child until execv
            // replaces its memory. execv does not search PATH, so the first argument must be the
            // path of the program.
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers inherited from the
            // test process, whose clean-up must run once, in the parent.
            _exit(127);
        }
        // The parent has to give up its write end, or the pipe would never report end of file
        // after the server dies and wait_for_port would sit out its whole timeout.
        close(out[1]);
        stdout_ = out[0];
    }
    ~ServeProcess() {
        // The server is stopped before the read end closes, so it never writes to a pipe without a
        // reader. After an explicit stop() the pid is already reaped and must not be signalled
        // again.
        if (pid_ > 0 && !stopped_) stop();
        if (stdout_ >= 0) close(stdout_);
    }

    // The port from "listening on http://127.0.0.1:PORT/", or 0 when it did not start in time.
    int wait_for_port() {
        const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
        std::string seen;
        std::smatch match;
        while (!std::regex_search(seen, match, listening)) {
            pollfd ready{stdout_, POLLIN, 0};
            // The 60 s limit each wait for more output, not the whole start. A read may end in the
            // middle of the line, which is why the text gathers in `seen` and is searched again
            // from its beginning.
            if (poll(&ready, 1, 60000) <= 0) return 0;
            char buffer[256];
            const ssize_t n = read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return 0;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return std::stoi(match[1]);
    }
    // The exit code after SIGTERM.
    int stop() {
        // Set first, so that the destructor does not signal the process a second time. The wait
        // has no time limit, and a server that the signal kills gives -1 rather than an exit code,
        // so expecting 0 also checks that it shuts down by itself.
        stopped_ = true;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return read_all(err_); }

private:
    std::string err_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    bool stopped_ = false;
};

class InstalledCopy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = fs::path(temp_path("-prefix"));
        // The outcome is only stored here; SetUp asserts it for each test, and a fatal failure
        // there keeps the test's body from running on a half-filled prefix.
        install_ = run({INKTEX_CMAKE, "--install", INKTEX_BUILD_DIR, "--prefix", prefix_.string()});
    }
    void SetUp() override {
        ASSERT_EQ(install_.exit_code, 0) << install_.out << install_.err;
    }
    // The install folders must be relative: the path operator / drops its left side when the right
    // one is absolute, and the result would lie outside the prefix.
    static fs::path tool() { return prefix_ / INKTEX_INSTALL_BINDIR / "inktex"; }
    static fs::path models() { return prefix_ / INKTEX_INSTALL_DATADIR / "inktex" / "models"; }
    static fs::path web() { return prefix_ / INKTEX_INSTALL_DATADIR / "inktex" / "web"; }
    // The page is installed only when it was built before the install.
    static bool page_built() { return fs::is_regular_file(kSource / "web" / "dist" / "index.html"); }

    static fs::path prefix_;
    static Outcome install_;
};
fs::path InstalledCopy::prefix_;
Outcome InstalledCopy::install_;

TEST_F(InstalledCopy, HoldsTheNetworkItsCardAndTermsAndNamesTheModelFolder) {
    for (const char* file : {"inktex.pt", "inktex.dict", "README.md", "TERMS.md"}) {
        EXPECT_TRUE(fs::is_regular_file(models() / file)) << file;
    }
    EXPECT_EQ(read_all(models() / "inktex.pt"), read_all(kSource / "models" / "inktex.pt"));
    // Compares two booleans, so a page in the prefix that was never built fails just as a built
    // page that was not installed.
    EXPECT_EQ(fs::is_regular_file(web() / "index.html"), page_built());

    // pkg-config resolves the model folder inside whatever prefix the files are found in.
    const fs::path pc_dir = prefix_ / INKTEX_INSTALL_LIBDIR / "pkgconfig";
    const Outcome pc = run({"env", "PKG_CONFIG_PATH=" + pc_dir.string(), "pkg-config",
                        "--variable=modeldir", "inktex"});
    ASSERT_EQ(pc.exit_code, 0) << pc.err;
    // pkg-config ends its answer with a newline, which is cut off, and may spell the folder with
    // `..` steps from the .pc file; both sides are normalised before they are compared.
    EXPECT_EQ(fs::weakly_canonical(pc.out.substr(0, pc.out.find('\n'))),
              fs::weakly_canonical(models()));
    const std::string config =
        read_all(prefix_ / INKTEX_INSTALL_LIBDIR / "cmake" / "inktex" / "inktexConfig.cmake");
    // The variable must stand unexpanded in the file, as CMake computes it from the place where
    // the file is found; a written-out path would break once the prefix is moved.
    EXPECT_NE(config.find(std::string("set(INKTEX_MODEL_DIR \"${PACKAGE_PREFIX_DIR}/") +
                          INKTEX_INSTALL_DATADIR + "/inktex/models\")"),
              std::string::npos)
        << config;
}

// The example host, compiled against the prefix as a user would (pkg-config, the installed
// header), lists five readings of a bundled sample with the network installed beside the
// library, and the prefix works wherever it is moved.
TEST_F(InstalledCopy, TheExampleHostListsFiveReadingsWithTheInstalledNetwork) {
    const fs::path moved = fs::path(temp_path("-moved"));
    fs::copy(prefix_, moved, fs::copy_options::recursive);
    const fs::path lib = moved / INKTEX_INSTALL_LIBDIR;
    const Outcome flags = run({"env", "PKG_CONFIG_PATH=" + (lib / "pkgconfig").string(), "pkg-config",
                               "--cflags", "--libs", "inktex"});
    ASSERT_EQ(flags.exit_code, 0) << flags.err;
    // C11 with -Werror makes the installed header prove itself as plain C, and a single warning
    // fails the build.
    std::vector<std::string> compile = {"cc", "-std=c11", "-Wall", "-Werror", "-o", (moved / "alternatives").string(),
                                        (kSource / "examples" / "alternatives.c").string()};
    // The flags are split at white space, so none may contain a blank. They follow the source file
    // because a linker may drop a library named before the object that needs it.
    std::istringstream words(std::string(INKTEX_C_FLAGS) + " " + flags.out);
    for (std::string w; words >> w;) compile.push_back(w);
    const Outcome built = run(compile);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const Outcome listed = run({"env", "LD_LIBRARY_PATH=" + lib.string(), "OMP_NUM_THREADS=1",
                                (moved / "alternatives").string(),
                                (kSource / "examples" / "504_em_46.txt").string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    // A reading is a line such as "0.9731", a tab and "e^{2x}"; a symbol is one such as "  x
    // (strokes 2), or X 0.1250", where the part from the comma on may be missing.
    const std::regex reading(R"((\d\.\d{4})\t(.+))");
    std::istringstream lines(listed.out);
    const std::regex symbol(R"(  (\S+) \(strokes( \d+)*\)(, or \S+ \d\.\d{4}(, \S+ \d\.\d{4})*)?)");
    std::vector<double> probabilities;
    std::vector<std::string> symbols;
    std::string first;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, symbol)) {
            symbols.push_back(m[1]);
            continue;
        }
        ASSERT_TRUE(symbols.empty()) << "a reading after the symbols: " << line;
        ASSERT_TRUE(std::regex_match(line, m, reading)) << line;
        probabilities.push_back(std::stod(m[1]));
        if (first.empty()) first = m[2];
    }
    ASSERT_EQ(probabilities.size(), 5u) << listed.out;
    EXPECT_EQ(first, "e^{2x}");
    EXPECT_EQ(symbols, (std::vector<std::string>{"e", "2", "x"})) << listed.out;
    // Only the first reading has to be the most probable; the order among the others is left open.
    for (std::size_t i = 1; i < probabilities.size(); ++i) EXPECT_LE(probabilities[i], probabilities[0]);
    fs::remove_all(moved);
}

TEST_F(InstalledCopy, VersionReportsTheNetworkAndPageOfThePrefix) {
    const Outcome version = run({tool().string(), "--version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_FALSE(mentions_source_tree(version.out)) << version.out;
    EXPECT_NE(version.out.find("sha256 " + sha256sum(models() / "inktex.pt").substr(0, 12)),
              std::string::npos)
        << version.out;
    // The newlines on both sides pin the whole line, so a longer path that merely contains this
    // one does not pass.
    EXPECT_NE(version.out.find("\nmodel: " + (models() / "inktex.pt").string() + "\n"),
              std::string::npos)
        << version.out;
    const std::string page = page_built()
                                 ? "\npage: " + web().string()
                                 : "\npage: none built (looked in " + web().string() + ")";
    EXPECT_NE(version.out.find(page), std::string::npos) << version.out;
}

TEST_F(InstalledCopy, RecognizesWithTheInstalledNetworkAsTheBuildFolderToolDoes) {
    const Outcome installed = run({tool().string(), "recognize", kSample});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    // The build folder's tool gets the source tree's network by name, while the installed one has
    // to find its own; equal output then shows that it found the same network.
    const Outcome built = run({INKTEX_TOOL, "recognize", "--model", (kSource / "models/inktex.pt").string(),
                           "--dict", (kSource / "models/inktex.dict").string(), kSample});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(installed.out, built.out);
    EXPECT_EQ(installed.out.rfind(kSample + "\t", 0), 0u) << installed.out;
}

TEST_F(InstalledCopy, ServesThePrefixsPageAndNamesItsNetwork) {
    // Port 0 lets the system choose a free port, so the test cannot collide with another server.
    ServeProcess serve({tool().string(), "serve", "--port", "0"});
    const int port = serve.wait_for_port();
    ASSERT_GT(port, 0) << serve.err();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    const auto version = client.Get("/api/version");
    const auto page = client.Get("/");
    // Both answers are already held in memory, so the server can stop before the checks; its error
    // file is then complete when it is read below.
    EXPECT_EQ(serve.stop(), 0);

    ASSERT_TRUE(version);
    ASSERT_EQ(version->status, 200);
    const nlohmann::json answer = nlohmann::json::parse(version->body);
    EXPECT_EQ(answer["network"]["sha256"], sha256sum(models() / "inktex.pt"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string err = serve.err();
    EXPECT_FALSE(mentions_source_tree(err)) << err;
    EXPECT_NE(err.find("from " + (models() / "inktex.pt").string()), std::string::npos) << err;
    if (page_built()) {
        EXPECT_EQ(page->body, read_all(web() / "index.html"));
        EXPECT_NE(err.find("page from " + web().string()), std::string::npos) << err;
    } else {
        EXPECT_NE(page->body.find("not built"), std::string::npos);
        EXPECT_NE(err.find("no built page (looked in " + web().string() + ")"), std::string::npos)
            << err;
    }
}

// The tool and library copied elsewhere without data: it reports the network of its new
// prefix, or that there is none, and never reaches back into the source tree.
TEST_F(InstalledCopy, ACopiedPrefixUsesItsOwnNetworkAndNothingElse) {
    const fs::path copy = temp_path("-copy");
    fs::create_directories(copy / INKTEX_INSTALL_BINDIR);
    // Only the library and the tool are copied, so the new prefix has no model folder yet.
    // copy_symlinks keeps a link as a link instead of making a second copy of the library.
    fs::copy(prefix_ / INKTEX_INSTALL_LIBDIR, copy / INKTEX_INSTALL_LIBDIR,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(tool(), copy / INKTEX_INSTALL_BINDIR / "inktex");
    const std::string copied_tool = (copy / INKTEX_INSTALL_BINDIR / "inktex").string();
    const fs::path copied_models = copy / INKTEX_INSTALL_DATADIR / "inktex" / "models";

    const Outcome bare = run({copied_tool, "--version"});
    ASSERT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_NE(bare.out.find("network: none found (looked in " + copied_models.string() + ")"),
              std::string::npos)
        << bare.out;
    EXPECT_FALSE(mentions_source_tree(bare.out)) << bare.out;
    const Outcome refused = run({copied_tool, "recognize", kSample});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_FALSE(mentions_source_tree(refused.err)) << refused.err;

    fs::create_directories(copied_models);
    // The network answers 1, 2, 3, 4, 5, 0, which this dictionary turns into "A ^ { T }"; the 0
    // has no entry and adds nothing. The unnamed stream closes at the end of the statement, so the
    // file is complete before the tool reads it.
    std::ofstream(copied_models / "inktex.dict") << "A\t1\n^\t2\n{\t3\nT\t4\n}\t5\n";
    struct Case {
        std::string identity;
        std::string network;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"name": "n1", "trained": "2025-01-31"})", "n1, trained 2025-01-31"},
             {"", "unnamed"}}) {
        // The second round overwrites the first network in place, so its "unnamed" also shows that
        // nothing of the earlier identity is kept between runs.
        fs::copy_file(inktex::testing::write_identity_network(c.identity),
                      copied_models / "inktex.pt", fs::copy_options::overwrite_existing);
        const Outcome version = run({copied_tool, "--version"});
        EXPECT_NE(version.out.find("network: " + c.network + " (sha256 " +
                                   sha256sum(copied_models / "inktex.pt").substr(0, 12) + ")\n"),
                  std::string::npos)
            << version.out;
        const Outcome recognized = run({copied_tool, "recognize", kSample});
        EXPECT_EQ(recognized.out, kSample + "\tA ^ { T }\n") << recognized.err;
    }
}

}  // namespace
